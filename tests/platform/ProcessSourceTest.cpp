// The process-exit source on real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  source->resume();
  // Give the watcher the chance to queue its delivery behind the gate; if it
  // has not, cancel() stops it before it queues, which passes as well.
  std::this_thread::sleep_for(50ms);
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

}  // namespace
