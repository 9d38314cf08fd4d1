#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "support/TestClocks.h"

using namespace std::chrono_literals;
using namespace korv::dispatch;

TEST(SerialQueue, RunsTasksInOrderOnTheQueueAndDrainsAtDestruction) {
  std::vector<int> order;
  std::atomic<bool> onQueue{true};
  {
    SerialQueue q("test.queue");
    for (int i = 0; i < 50; ++i) {
      q.async([&, i] {
        order.push_back(i);
        if (!q.isCurrent()) onQueue = false;
      });
    }
    EXPECT_FALSE(q.isCurrent());
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(onQueue);
}

TEST(SerialQueue, SyncFromItsOwnTaskRunsInline) {
  SerialQueue q("test.sync");
  int value = 0;
  q.sync([&] { q.sync([&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(GlobalQueue, BlockedTasksDoNotStarveOthers) {
  Semaphore release, done, finished;
  for (int i = 0; i < 8; ++i) {
    globalAsync([&] {
      release.wait();
      finished.signal();
    });
  }
  globalAsync([&] { done.signal(); });
  EXPECT_TRUE(done.wait(10s, korv::SystemClock::instance()));
  for (int i = 0; i < 8; ++i) release.signal();
  // The blocked tasks use this frame's semaphores: let them finish first.
  for (int i = 0; i < 8; ++i) finished.wait();
}

// Tasks queued back to back while a worker is idle each get a worker of
// their own: the idle worker, woken for the first, takes only one.
TEST(GlobalQueue, TasksQueuedTogetherEachGetAWorker) {
  Semaphore warm;
  globalAsync([&] { warm.signal(); });
  warm.wait();
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  constexpr int kTasks = 6;
  Semaphore started, release, finished;
  for (int i = 0; i < kTasks; ++i) {
    globalAsync([&] {
      started.signal();
      release.wait();
      finished.signal();
    });
  }
  int running = 0;
  while (running < kTasks && started.wait(10s, korv::SystemClock::instance())) ++running;
  EXPECT_EQ(running, kTasks) << "tasks waited for a worker that was never started";
  for (int i = 0; i < kTasks; ++i) release.signal();
  for (int i = 0; i < kTasks; ++i) finished.wait();
}

TEST(Semaphore, TimesOutOnTheManualClock) {
  korv::test::ManualClock clock;
  Semaphore s;
  std::atomic<int> result{-1};
  std::thread t([&] { result = s.wait(5s, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(4s);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1s);
  t.join();
  EXPECT_EQ(result.load(), 0);

  s.signal();
  EXPECT_TRUE(s.wait(0s, clock));
}

// A waiter destroys its semaphore as soon as its wait returns, while the
// thread that signalled may still be in signal() (caught by ASan when
// signal touches the semaphore after the count moved).
TEST(Semaphore, DestroyedByItsWaiterWhileTheSignalReturns) {
  for (int i = 0; i < 2000; ++i) {
    auto s = std::make_unique<Semaphore>();
    std::thread t([raw = s.get()] { raw->signal(); });
    s->wait();
    s.reset();
    t.join();
  }
}

TEST(Group, WaitsForEveryLeave) {
  Group g;
  g.enter();
  g.enter();
  globalAsync([&] { g.leave(); });
  globalAsync([&] { g.leave(); });
  EXPECT_TRUE(g.wait(10s, korv::SystemClock::instance()));
  g.enter();
  EXPECT_FALSE(g.wait(10ms, korv::SystemClock::instance()));
  g.leave();
}

namespace {

using korv::test::threadCount;
using korv::test::threadsSettleAt;

// Makes the global pool start `n` workers (it keeps them), so that a
// baseline taken afterwards holds the workers a test's tasks run on.
void warmPool(int n) {
  Semaphore started, release;
  for (int i = 0; i < n; ++i) {
    globalAsync([&] {
      started.signal();
      release.wait();
    });
  }
  for (int i = 0; i < n; ++i) started.wait();
  for (int i = 0; i < n; ++i) release.signal();
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
}

// Owns a serial queue, as a connection does; its destructor tears the queue
// down wherever the last reference goes, then signals `destroyed`.
struct QueueOwner {
  struct Notifier {
    Semaphore* semaphore = nullptr;
    ~Notifier() {
      if (semaphore) semaphore->signal();
    }
  };
  Notifier destroyed;  // declared first: signals after the queue is gone
  SerialQueue queue{"test.owner"};
};

}  // namespace

// The task holding the last reference to its queue's owner is destroyed on
// the queue's own worker; that must neither deadlock the worker on the
// queue's lock nor leave the worker thread behind.
TEST(SerialQueue, TornDownFromItsOwnWorkerNeitherDeadlocksNorLeaksTheThread) {
  warmPool(4);
  const size_t baseline = threadCount();
  constexpr int kOwners = 2000;
  Semaphore destroyed;
  for (int i = 0; i < kOwners; ++i) {
    auto owner = std::make_shared<QueueOwner>();
    owner->destroyed.semaphore = &destroyed;
    // The task waits until this thread has let go, so its capture is the
    // last reference and goes on the queue's own worker.
    Semaphore go;
    owner->queue.async([owner, &go] { go.wait(); });
    owner.reset();
    go.signal();
    ASSERT_TRUE(destroyed.wait(10s, korv::SystemClock::instance()))
        << "owner " << i << " was never destroyed: its worker is stuck";
  }
  EXPECT_TRUE(threadsSettleAt(baseline + korv::test::kRuntimeThreads, 10s))
      << "threads: " << threadCount() << ", baseline " << baseline;
}

// The same when the owner goes away inside the task body, with more tasks
// still queued behind it: they run, then the worker ends.
TEST(SerialQueue, OwnerDestroyedInsideItsTaskDrainsTheRestAndEnds) {
  warmPool(4);
  const size_t baseline = threadCount();
  std::atomic<int> ran{0};
  Semaphore destroyed, lastRan;
  auto owner = std::make_shared<QueueOwner>();
  owner->destroyed.semaphore = &destroyed;
  auto holder = std::make_shared<std::shared_ptr<QueueOwner>>(owner);
  owner->queue.async([holder] { holder->reset(); });
  for (int i = 0; i < 10; ++i) {
    owner->queue.async([&, i] {
      ++ran;
      if (i == 9) lastRan.signal();
    });
  }
  owner.reset();
  ASSERT_TRUE(destroyed.wait(10s, korv::SystemClock::instance()));
  ASSERT_TRUE(lastRan.wait(10s, korv::SystemClock::instance()));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_TRUE(threadsSettleAt(baseline + korv::test::kRuntimeThreads, 10s));
}

// A global-queue task that holds the last reference to a queue's owner
// destroys it without holding the pool's lock: the owner's queue is joined
// while other global tasks keep running.
TEST(GlobalQueue, TaskDestroyingAQueueOwnerDoesNotBlockThePool) {
  Semaphore destroyed, ranAfter;
  auto owner = std::make_shared<QueueOwner>();
  owner->destroyed.semaphore = &destroyed;
  Semaphore release;
  // The owner's worker waits for a global task before it can finish, so
  // joining it under the pool's lock would deadlock.
  owner->queue.async([&] {
    globalAsync([&] { ranAfter.signal(); });
    release.wait();
  });
  globalAsync([owner = std::move(owner)] {});
  owner.reset();
  ASSERT_TRUE(ranAfter.wait(10s, korv::SystemClock::instance()));
  release.signal();
  EXPECT_TRUE(destroyed.wait(10s, korv::SystemClock::instance()));
}

// Serial queues run on the global pool: many queues, each with work done,
// cost no thread each.
TEST(SerialQueue, QueuesShareThePoolsWorkers) {
  warmPool(4);
  const size_t baseline = threadCount();
  std::vector<std::unique_ptr<SerialQueue>> queues;
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    queues.push_back(std::make_unique<SerialQueue>("test.many"));
    queues.back()->sync([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 300);
  EXPECT_LE(threadCount(), baseline + 4 + korv::test::kRuntimeThreads);
}

// Idleness counts every task queued or running on the pool and on serial
// queues, but not a task blocked on input from outside the process.
TEST(Idle, CountsQueuedAndRunningTasksButNotOutsideWaits) {
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  EXPECT_TRUE(korv::dispatch::testing::idle());

  SerialQueue queue("test.idle");
  Semaphore started, release;
  queue.async([&] {
    started.signal();
    release.wait();
  });
  queue.async([] {});  // queued behind the running task
  ASSERT_TRUE(started.wait(10s, korv::SystemClock::instance()));
  EXPECT_FALSE(korv::dispatch::testing::idle());
  release.signal();
  EXPECT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));

  // A task that waits for input on a pipe, marked as waiting outside.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> waiting{false}, got{false};
  Semaphore done;
  globalAsync([&] {
    waiting = true;
    {
      OutsideWait outside;
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, -1);
    }
    char c;
    got = ::read(fds[0], &c, 1) == 1;
    done.signal();
  });
  EXPECT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  EXPECT_TRUE(waiting.load());
  EXPECT_FALSE(got.load());
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(done.wait(10s, korv::SystemClock::instance()));
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  ::close(fds[0]);
  ::close(fds[1]);
}
