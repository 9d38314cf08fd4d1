// The process-exit source on real processes.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/dispatch/ProcessSource.h"
#include "support/TestSupport.h"

using korv::dispatch::ProcessSource;
using korv::dispatch::Semaphore;
using korv::dispatch::SerialQueue;
using namespace std::chrono_literals;

namespace {

// Bounds a failure; the waits end as soon as the real process exits.
constexpr auto kTimeout = 10s;

korv::test::SpawnOptions sleeper() {
  korv::test::SpawnOptions options;
  options.args = {"60"};
  return options;
}

TEST(ProcessSourceTest, FiresOnceOnItsQueueWhenTheProcessExits) {
  auto queue = std::make_shared<SerialQueue>("test.source");
  korv::test::Child child("/bin/sleep", sleeper());
  auto source = ProcessSource::create(child.pid(), queue);
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{false};
  Semaphore done;
  source->setEventHandler([&] {
    onQueue = queue->isCurrent();
    ++calls;
    done.signal();
  });
  source->resume();
  source->resume();  // a second resume starts nothing more
  child.kill(SIGKILL);
  ASSERT_TRUE(done.wait(kTimeout));
  queue->sync([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onQueue);
  source->cancel();
}

TEST(ProcessSourceTest, UnreapedChildAndMissingPidFirePromptly) {
  auto queue = std::make_shared<SerialQueue>("test.source");
  korv::test::Child child("/bin/sleep", sleeper());
  child.kill(SIGKILL);  // a zombie until reaped below
  for (pid_t pid : {child.pid(), pid_t{0x7ffffff0}, pid_t{-1}}) {
    SCOPED_TRACE(pid);
    auto source = ProcessSource::create(pid, queue);
    Semaphore done;
    source->setEventHandler([&] { done.signal(); });
    source->resume();
    EXPECT_TRUE(done.wait(kTimeout));
  }
}

// A delivery already queued when cancel() returns does not run.
TEST(ProcessSourceTest, CancelStopsAQueuedDelivery) {
  auto queue = std::make_shared<SerialQueue>("test.source");
  Semaphore gate, blocked;
  queue->async([&] {
    blocked.signal();
    gate.wait();
  });
  ASSERT_TRUE(blocked.wait(kTimeout));
  auto source = ProcessSource::create(0x7ffffff0, queue);
  std::atomic<int> calls{0};
  source->setEventHandler([&] { ++calls; });
  const size_t baseline = korv::test::threadCount();
  source->resume();
  // The watcher queues its delivery behind the gate and ends: its thread
  // gone, the delivery waits. (Should it not end, cancel() stops it before
  // it queues, which passes as well.)
  EXPECT_TRUE(korv::test::threadsSettleAt(baseline + korv::test::kRuntimeThreads, 10s));
  source->cancel();
  EXPECT_TRUE(source->isCancelled());
  gate.signal();
  queue->sync([] {});
  EXPECT_EQ(calls, 0);
}

TEST(ProcessSourceTest, CancelBeforeExitAndSourceOutlivingItsOwner) {
  auto queue = std::make_shared<SerialQueue>("test.source");
  korv::test::Child cancelled("/bin/sleep", sleeper());
  korv::test::Child kept("/bin/sleep", sleeper());
  std::atomic<int> cancelledCalls{0};
  Semaphore keptDone;
  {
    auto a = ProcessSource::create(cancelled.pid(), queue);
    a->setEventHandler([&] { ++cancelledCalls; });
    a->resume();
    a->cancel();
    // Dropped while resumed and not cancelled: it keeps watching.
    auto b = ProcessSource::create(kept.pid(), queue);
    b->setEventHandler([&] { keptDone.signal(); });
    b->resume();
  }
  cancelled.kill(SIGKILL);
  ASSERT_TRUE(cancelled.wait(kTimeout));
  kept.kill(SIGKILL);
  ASSERT_TRUE(keptDone.wait(kTimeout));
  queue->sync([] {});
  EXPECT_EQ(cancelledCalls, 0);
}

// Runs as process 1 of a fresh pid namespace, where nothing else starts
// processes: a source is made for a child, the child dies and is reaped, and
// the next child is given the very same pid before the source is resumed.
// The source must still report the first child's exit, not watch the
// second. Exit status 0 when it does; 1 when it watched the successor; 2
// when the pid could not be reused.
int pidReuseScenario() {
  const pid_t first = ::fork();
  if (first == 0) {
    ::pause();
    _exit(0);
  }
  auto queue = std::make_shared<SerialQueue>("test.source.reuse");
  auto source = ProcessSource::create(first, queue);
  Semaphore done;
  source->setEventHandler([&] { done.signal(); });
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // The kernel hands out ns_last_pid + 1 next.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << first - 1;
  }
  const pid_t second = ::fork();
  if (second == 0) {
    ::pause();
    _exit(0);
  }
  source->resume();
  int result = second == first ? (done.wait(kTimeout) ? 0 : 1) : 2;
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  source->cancel();
  return result;
}

TEST(ProcessSourceTest, WatchesTheProcessItWasMadeForEvenAfterItsPidIsReused) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root for a pid namespace";
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    if (::unshare(CLONE_NEWPID) != 0) _exit(3);
    const pid_t init = ::fork();  // process 1 of the new namespace
    if (init == 0) _exit(pidReuseScenario());
    int status = 0;
    ::waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the pid was not reused; the case proves nothing";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the source watched the process that reused the pid";
}

}  // namespace
