// The time seam. Code that waits seconds or minutes (the relay's one-second
// turn, the throttle's minute window, the idle limit, the logger monitor's
// ten-second wake-up, the handshake and command time-outs) takes a Clock and
// never sleeps on real time directly, so tests can drive it.
//
//   SystemClock  - real time; the process default and the only clock the
//                  product has. Tests bring their own (tests/support).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  // Waits on `cv` (its mutex held by `lock`) until `ready()` holds or
  // `timeout` passed on this clock; true when ready. Dispatch's semaphores
  // and groups wait through it, so a clock that tests drive decides how time
  // passes meanwhile. The base form re-checks this clock's time in short
  // real slices, which suits any clock; the system clock waits plainly.
  virtual bool waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      Duration timeout, const std::function<bool()>& ready);

  // Marks the calling thread, for the scope's life, as waiting on this
  // clock's time by other means (a descriptor in poll until a deadline), so
  // that a clock tests drive can count it among its waiters.
  class ExternalWait {
   public:
    explicit ExternalWait(Clock& clock) : clock_(clock) { clock_.beginExternalWait(); }
    ~ExternalWait() { clock_.endExternalWait(); }
    ExternalWait(const ExternalWait&) = delete;
    ExternalWait& operator=(const ExternalWait&) = delete;

   private:
    Clock& clock_;
  };
  virtual void beginExternalWait() {}
  virtual void endExternalWait() {}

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
  bool waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
              const std::function<bool()>& ready) override;
};

}  // namespace korv
