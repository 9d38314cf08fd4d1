// Clocks that tests drive, beside the product's SystemClock (the interface
// is platform/clock/Clock.h):
//
//   ManualClock  - time stands still until the test calls advance(); waits
//                  block until their deadline is reached that way or their
//                  event is signalled. waitForWaiters() lets a test step in
//                  lock-step with the code under test.
//   ScaledClock  - real time sped up by a factor (1000: a second passes in a
//                  millisecond), for tests of whole threads where lock-step
//                  control is not practical.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock/Clock.h"

namespace korv::test {

class ManualClock final : public Clock {
 public:
  // Starts at the given wall time (default: the real time at construction).
  ManualClock();
  explicit ManualClock(Poco::Timestamp wallStart);

  TimePoint now() override;
  Poco::Timestamp wallNow() override;
  void sleepFor(Duration d) override;
  bool waitFor(Poco::Event& event, Duration timeout) override;
  // Counted as a waiter (see waitForWaiters) for as long as it waits.
  bool waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
              const std::function<bool()>& ready) override;

  // Counted as a waiter between the two (see Clock::ExternalWait).
  void beginExternalWait() override;
  void endExternalWait() override;

  void advance(Duration d);
  // Blocks (in real time, at most `realTimeout`) until at least `n` threads
  // are inside sleepFor/waitFor/waitOn. Returns false on time-out.
  bool waitForWaiters(int n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
  int waiters() const { return waiters_.load(); }

  // Counts the calling thread as a waiter for as long as it lives.
  class ScopedWaiter {
   public:
    explicit ScopedWaiter(ManualClock& clock);
    ~ScopedWaiter();
    ScopedWaiter(const ScopedWaiter&) = delete;
    ScopedWaiter& operator=(const ScopedWaiter&) = delete;

   private:
    ManualClock& clock_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable advanced_;
  std::condition_variable waiterChange_;
  Duration offset_{0};
  TimePoint steadyStart_;
  Poco::Timestamp wallStart_;
  std::atomic<int> waiters_{0};
};

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  TimePoint now() override;
  Poco::Timestamp wallNow() override;
  void sleepFor(Duration d) override;
  bool waitFor(Poco::Event& event, Duration timeout) override;

 private:
  Duration scaledDown(Duration d) const;
  double factor_;
  std::chrono::steady_clock::time_point realStart_;
  Poco::Timestamp wallStart_;
};

}  // namespace korv::test
