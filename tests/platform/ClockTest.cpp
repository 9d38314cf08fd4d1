/*
 * Exercises the two test clocks through their waits: manual time moves only by advance, an event
 * ends a wait early, and a scaled clock runs seconds of waiting in a fraction of one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/TestClocks.h"

using namespace std::chrono_literals;

TEST(ManualClock, WaitEndsOnlyWhenTimeIsAdvancedOrEventSignalled) {
  korv::test::ManualClock clock;
  Poco::Event event(Poco::Event::EVENT_AUTORESET);
  bool signalled = true;
  std::thread waiter([&] { signalled = clock.waitFor(event, 1000ms); });
  // Without this the advances could run before the waiter has set its deadline, and 1000ms would
  // not be reached again, leaving join() blocked.
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(999ms);
  EXPECT_EQ(clock.waiters(), 1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_FALSE(signalled);

  std::thread waiter2([&] { signalled = clock.waitFor(event, 1000ms); });
  ASSERT_TRUE(clock.waitForWaiters(1));
  event.set();
  waiter2.join();
  EXPECT_TRUE(signalled);
}

TEST(ManualClock, WallTimeMovesWithSteadyTime) {
  korv::test::ManualClock clock(Poco::Timestamp(0));
  auto t0 = clock.now();
  clock.advance(30min);
  EXPECT_EQ(clock.now() - t0, std::chrono::steady_clock::duration(30min));
  EXPECT_EQ(clock.wallNow().epochMicroseconds(), 30LL * 60 * 1000000);
}

TEST(ScaledClock, SecondsPassInMilliseconds) {
  korv::test::ScaledClock clock(1000.0);
  Poco::Event event(Poco::Event::EVENT_AUTORESET);
  auto real0 = std::chrono::steady_clock::now();
  auto t0 = clock.now();
  EXPECT_FALSE(clock.waitFor(event, 2s));
  EXPECT_GE(clock.now() - t0, std::chrono::steady_clock::duration(2s));
  // At a scale of 1000 the wait of 2s needs about 2ms of real time.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::steady_clock::duration(1s));
}
