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
//   SteppingClock - virtual time that jumps by a whole wait as soon as the
//                  process is at rest (its executors idle, its input read),
//                  with actions scheduled at fake times; for whole-loop
//                  tests of the relay.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"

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
  // Blocks (in real time, at most `realTimeout`) until every thread inside
  // sleepFor/waitFor/waitOn has looked at the time since the last advance()
  // and either waits again or has left. With waiters() afterwards, a test
  // knows whether a wait outlived the time it was given, without sleeping
  // to see. (External waits, see Clock::ExternalWait, are not followed.)
  bool waitUntilWaitersLooked(std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

  // Counts the calling thread as a waiter for as long as it lives.
  class ScopedWaiter {
   public:
    explicit ScopedWaiter(ManualClock& clock);
    ~ScopedWaiter();
    ScopedWaiter(const ScopedWaiter&) = delete;
    ScopedWaiter& operator=(const ScopedWaiter&) = delete;
    // True when `deadline` has passed; records that this waiter looked at
    // the time as it stands (see waitUntilWaitersLooked).
    bool reached(TimePoint deadline);

   private:
    friend class ManualClock;
    ManualClock& clock_;
    uint64_t looked_ = 0;  // the advance() this waiter last looked after
  };

 private:
  std::mutex mutex_;
  std::condition_variable advanced_;
  std::condition_variable waiterChange_;
  Duration offset_{0};
  TimePoint steadyStart_;
  Poco::Timestamp wallStart_;
  std::atomic<int> waiters_{0};
  // Under mutex_: advances so far, and the threads inside a wait.
  uint64_t advances_ = 0;
  std::vector<ScopedWaiter*> looking_;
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

// Virtual time for whole-loop tests: time moves only when the code under
// test waits, and then at once by the whole wait. Actions scheduled at a fake
// time run on the waiting thread when time passes it. Before time jumps, the
// rest of the process must be at rest, as a task environment runs until idle
// before it moves mock time: the relay's reader has no input left to read
// (see `settled`) and no executor of the process holds work
// (korv::dispatch::testing::idle: the reader blocked on an empty pipe does
// not count, a reader that took its bytes and is still parsing them does).
class SteppingClock final : public Clock {
 public:
  SteppingClock() : start_(std::chrono::steady_clock::now()) {}

  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return start_ + offset_;
  }
  // Each reading is a microsecond later than the one before, so that
  // events raised in one fake instant still carry their raising order.
  Poco::Timestamp wallNow() override {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::microseconds>(offset_).count() +
           ticks_++;
  }
  void sleepFor(Duration d) override { advance(d); }
  bool waitFor(Poco::Event& event, Duration timeout) override {
    const auto limit = std::chrono::steady_clock::now() + kRestLimit;
    for (;;) {
      if (event.tryWait(1)) return true;
      if (atRest() || overLimit(limit)) break;
    }
    advance(timeout);
    return event.tryWait(0);
  }
  // The relay's waits on its reader: real time passes, in short slices,
  // until the waited-for condition holds or the process is at rest.
  bool waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
              const std::function<bool()>& ready) override {
    const auto limit = std::chrono::steady_clock::now() + kRestLimit;
    for (;;) {
      if (cv.wait_for(lock, std::chrono::microseconds(300), ready)) return true;
      if (atRest() || overLimit(limit)) break;
    }
    lock.unlock();  // scheduled actions run without the waiter's lock
    advance(timeout);
    lock.lock();
    return ready();
  }

  // Seconds of fake time since construction.
  int64_t seconds() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::seconds>(offset_).count();
  }
  // True when the code under test has nothing left to pick up (optional).
  std::function<bool()> settled;

  // Runs `action` once fake time reaches `at`.
  void schedule(std::chrono::seconds at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_.emplace(at, std::move(action));
  }

 private:
  // How long (real time) the process may take to come to rest before the
  // test fails: a bound for a hang, far above any wait for work.
  static constexpr std::chrono::seconds kRestLimit{10};

  // The input first, the executors second: a reader that saw input arrive
  // counts as busy before it takes the bytes (see dispatch::OutsideWait),
  // so once the pipe is empty it is either still busy or done.
  bool atRest() { return (!settled || settled()) && dispatch::testing::idle(); }
  static bool overLimit(std::chrono::steady_clock::time_point limit) {
    if (std::chrono::steady_clock::now() < limit) return false;
    ADD_FAILURE() << "the process did not come to rest within " << kRestLimit.count() << " s";
    return true;
  }

  void advance(Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      offset_ += d;
      while (!actions_.empty() && actions_.begin()->first <= offset_) {
        due.push_back(std::move(actions_.begin()->second));
        actions_.erase(actions_.begin());
      }
    }
    for (auto& action : due) action();
  }

  std::mutex mutex_;
  TimePoint start_;
  Poco::Timestamp wallStart_;
  Duration offset_{0};
  int64_t ticks_ = 0;
  std::multimap<Duration, std::function<void()>> actions_;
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
