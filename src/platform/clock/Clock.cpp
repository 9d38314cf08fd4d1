#include "platform/clock/Clock.h"

#include <atomic>
#include <thread>

#include "platform/foundation/NoDestructor.h"

namespace korv {

namespace {
std::atomic<Clock*> gClock{nullptr};

// The real slice in which the base waitOn re-checks a clock it cannot wait
// on directly: short enough that a wait ends promptly once the clock moved.
constexpr std::chrono::milliseconds kRecheckSlice{1};
}  // namespace

Clock& Clock::get() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : SystemClock::instance();
}

void Clock::set(Clock* clock) {
  gClock.store(clock, std::memory_order_release);
}

bool Clock::waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   Duration timeout, const std::function<bool()>& ready) {
  const TimePoint deadline = now() + timeout;
  while (!ready()) {
    if (now() >= deadline) return false;
    cv.wait_for(lock, kRecheckSlice);
  }
  return true;
}

SystemClock& SystemClock::instance() {
  // Never destroyed: threads that wait on it (the logger's monitor, queue
  // threads) may still be waiting while static destructors run at exit.
  static foundation::NoDestructor<SystemClock> clock;
  return *clock;
}

void SystemClock::sleepFor(Duration d) {
  std::this_thread::sleep_for(d);
}

bool SystemClock::waitFor(Poco::Event& event, Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return event.tryWait(ms < 0 ? 0 : static_cast<long>(ms));
}

bool SystemClock::waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Duration timeout, const std::function<bool()>& ready) {
  return cv.wait_for(lock, timeout, ready);
}

}  // namespace korv
