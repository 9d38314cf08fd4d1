// KRProcessExitMonitor on real child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "process/KRProcessExitMonitor.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Real waits here are for a real process to exit; they bound a failure,
// no test passes by waiting.
constexpr auto kExitTimeout = 10s;

korv::test::SpawnOptions sleeper() {
  korv::test::SpawnOptions options;
  options.args = {"60"};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return options;
}

// Runs an empty task on the monitor's queue and waits for it: everything
// queued before has run by then.
void drain(KRProcessExitMonitor& monitor) {
  monitor.queue()->sync([] {});
}

TEST(ProcessExitMonitorTest, CompletionRunsOnceOnTheMonitorQueue) {
  KRProcessExitMonitor monitor;
  EXPECT_EQ(monitor.queue()->label(), "com.korvane.korvane.process_monitor_queue");
  EXPECT_FALSE(monitor.isMonitoring());
  monitor.stopMonitoring();  // idle stays idle
  EXPECT_FALSE(monitor.isMonitoring());

  korv::test::Child child("/bin/sleep", sleeper());
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{false};
  korv::dispatch::Semaphore done;
  monitor.startMonitoringFor(child.pid(), [&] {
    onQueue = monitor.queue()->isCurrent();
    ++calls;
    done.signal();
  });
  EXPECT_TRUE(monitor.isMonitoring());
  child.kill(SIGTERM);
  ASSERT_TRUE(done.wait(kExitTimeout));
  EXPECT_TRUE(onQueue);
  drain(monitor);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(monitor.isMonitoring());  // until stopMonitoring
  monitor.stopMonitoring();
  EXPECT_FALSE(monitor.isMonitoring());
}

TEST(ProcessExitMonitorTest, StopBeforeExitMeansNoCompletion) {
  KRProcessExitMonitor monitor;
  korv::test::Child child("/bin/sleep", sleeper());
  std::atomic<int> calls{0};
  monitor.startMonitoringFor(child.pid(), [&] { ++calls; });
  monitor.stopMonitoring();
  EXPECT_FALSE(monitor.isMonitoring());
  child.kill(SIGKILL);
  ASSERT_TRUE(child.wait(kExitTimeout));
  // A second watch on a process that is gone fires promptly; being queued
  // behind anything the first one could still have delivered, its
  // completion proves the first stayed silent.
  korv::dispatch::Semaphore done;
  monitor.startMonitoringFor(child.pid(), [&] { done.signal(); });
  ASSERT_TRUE(done.wait(kExitTimeout));
  drain(monitor);
  EXPECT_EQ(calls, 0);
}

TEST(ProcessExitMonitorTest, SecondStartReplacesTheFirst) {
  KRProcessExitMonitor monitor;
  korv::test::Child first("/bin/sleep", sleeper());
  korv::test::Child second("/bin/sleep", sleeper());
  std::atomic<int> firstCalls{0}, secondCalls{0};
  korv::dispatch::Semaphore done;
  monitor.startMonitoringFor(first.pid(), [&] { ++firstCalls; });
  auto firstSource = monitor.source();
  monitor.startMonitoringFor(second.pid(), [&] {
    ++secondCalls;
    done.signal();
  });
  EXPECT_TRUE(firstSource->isCancelled());
  EXPECT_NE(monitor.source(), firstSource);
  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait(kExitTimeout));
  second.kill(SIGKILL);
  ASSERT_TRUE(done.wait(kExitTimeout));
  drain(monitor);
  EXPECT_EQ(firstCalls, 0);
  EXPECT_EQ(secondCalls, 1);
}

TEST(ProcessExitMonitorTest, CompletionThatStopsItsOwnMonitor) {
  KRProcessExitMonitor monitor;
  korv::test::Child child("/bin/sleep", sleeper());
  korv::dispatch::Semaphore done;
  monitor.startMonitoringFor(child.pid(), [&] {
    monitor.stopMonitoring();
    done.signal();
  });
  child.kill(SIGTERM);
  ASSERT_TRUE(done.wait(kExitTimeout));
  EXPECT_FALSE(monitor.isMonitoring());
  EXPECT_FALSE(monitor.source());
}

TEST(ProcessExitMonitorTest, PidThatNamesNoProcessFiresPromptly) {
  KRProcessExitMonitor monitor;
  korv::dispatch::Semaphore done;
  // Beyond pid_max: no process has it. The completion may stop the monitor
  // before startMonitoringFor returns.
  monitor.startMonitoringFor(0x7ffffff0, [&] {
    monitor.stopMonitoring();
    done.signal();
  });
  ASSERT_TRUE(done.wait(kExitTimeout));
  EXPECT_FALSE(monitor.isMonitoring());
}

}  // namespace
