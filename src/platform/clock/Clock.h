// The time seam. Code that waits seconds or minutes (the relay's one-second
// turn, the throttle's minute window, the idle limit, the logger monitor's
// ten-second wake-up, the handshake and command time-outs) takes a Clock and
// never sleeps on real time directly, so tests can drive it.
//
//   SystemClock  - real time; the process default.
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
#include <cstdint>
#include <mutex>

#include <Poco/Event.h>
#include <Poco/Timestamp.h>

namespace korv {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines.
  virtual TimePoint now() = 0;
  // Wall-clock time, for time stamps and log lines.
  virtual Poco::Timestamp wallNow() = 0;
  virtual void sleepFor(Duration d) = 0;
  // Waits up to `timeout` for the event; true when it was signalled (an
  // auto-reset event is then reset, as Poco::Event::tryWait does).
  virtual bool waitFor(Poco::Event& event, Duration timeout) = 0;

  // The process-wide clock: the system clock unless a test installed another.
  static Clock& get();
  // Installs `clock` as the process-wide clock (nullptr restores the system
  // clock). For tests; the caller keeps ownership.
  static void set(Clock* clock);
};

class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  Poco::Timestamp wallNow() override { return Poco::Timestamp(); }
  void sleepFor(Duration d) override;
  bool waitFor(Poco::Event& event, Duration timeout) override;
};

class ManualClock final : public Clock {
 public:
  // Starts at the given wall time (default: the real time at construction).
  ManualClock();
  explicit ManualClock(Poco::Timestamp wallStart);

  TimePoint now() override;
  Poco::Timestamp wallNow() override;
  void sleepFor(Duration d) override;
  bool waitFor(Poco::Event& event, Duration timeout) override;

  void advance(Duration d);
  // Blocks (in real time, at most `realTimeout`) until at least `n` threads
  // are inside sleepFor/waitFor. Returns false on time-out.
  bool waitForWaiters(int n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
  int waiters() const { return waiters_.load(); }

  // Counts the calling thread as a waiter for as long as it lives; waits
  // built on this clock elsewhere (semaphores, groups) use it so that
  // waitForWaiters() sees them too.
  class ScopedWaiter {
   public:
    explicit ScopedWaiter(ManualClock& clock);
    ~ScopedWaiter();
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

}  // namespace korv
