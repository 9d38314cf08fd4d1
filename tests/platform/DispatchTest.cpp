#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"

using namespace std::chrono_literals;
using namespace korv::dispatch;

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndDrainsAtDestruction) {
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

TEST(Semaphore, TimesOutOnTheManualClock) {
  korv::ManualClock clock;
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
