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
#include <thread>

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

// Installs a manual clock for the scope of a test. The clock itself is
// never destroyed: the process-wide read loop may still be inside a call to
// the clock it fetched when the scope ends.
struct ManualClockScope {
  ManualClock& clock = shared();
  ManualClockScope() { Clock::set(&clock); }
  static ManualClock& shared() {
    static ManualClock* c = new ManualClock;
    return *c;
  }
  ~ManualClockScope() { Clock::set(nullptr); }
};

// Advances `clock` a second at a time, with a short real pause for the
// read loop to look, until `done` (false after 10 s of real time). The read
// loop starts a frame's deadline when its first byte is read, which the
// test cannot observe; stepping keeps the outcome independent of when.
template <class Done>
bool advanceUntil(ManualClock& clock, Done done) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace korv::test
