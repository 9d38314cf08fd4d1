#include "platform/clock/Clock.h"

#include <thread>

namespace korv {

namespace {
std::atomic<Clock*> gClock{nullptr};

int64_t toMillis(Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

Clock& Clock::get() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : SystemClock::instance();
}

void Clock::set(Clock* clock) { gClock.store(clock, std::memory_order_release); }

SystemClock& SystemClock::instance() {
  // Never destroyed: threads that wait on it (the logger's monitor, queue
  // threads) may still be waiting while static destructors run at exit.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

void SystemClock::sleepFor(Duration d) { std::this_thread::sleep_for(d); }

bool SystemClock::waitFor(Poco::Event& event, Duration timeout) {
  int64_t ms = toMillis(timeout);
  return event.tryWait(ms < 0 ? 0 : static_cast<long>(ms));
}

ManualClock::ManualClock() : ManualClock(Poco::Timestamp()) {}

ManualClock::ManualClock(Poco::Timestamp wallStart)
    : steadyStart_(std::chrono::steady_clock::now()), wallStart_(wallStart) {}

Clock::TimePoint ManualClock::now() {
  std::lock_guard lock(mutex_);
  return steadyStart_ + offset_;
}

Poco::Timestamp ManualClock::wallNow() {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::microseconds>(offset_).count();
}

void ManualClock::sleepFor(Duration d) {
  std::unique_lock lock(mutex_);
  const Duration deadline = offset_ + d;
  ++waiters_;
  waiterChange_.notify_all();
  advanced_.wait(lock, [&] { return offset_ >= deadline; });
  --waiters_;
  waiterChange_.notify_all();  // still under the lock
}

bool ManualClock::waitFor(Poco::Event& event, Duration timeout) {
  Duration deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = offset_ + timeout;
    ++waiters_;
    waiterChange_.notify_all();
  }
  bool signalled = false;
  // Poco::Event cannot be waited on together with a condition variable, so
  // poll it in short real-time slices while fake time has not reached the
  // deadline.
  for (;;) {
    if (event.tryWait(1)) {
      signalled = true;
      break;
    }
    std::lock_guard lock(mutex_);
    if (offset_ >= deadline) break;
  }
  std::lock_guard lock(mutex_);
  --waiters_;
  waiterChange_.notify_all();
  return signalled;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }
  advanced_.notify_all();
}

// Waiter counts change under the mutex so that waitForWaiters() cannot miss
// a notification between its check and its wait.
ManualClock::ScopedWaiter::ScopedWaiter(ManualClock& clock) : clock_(clock) {
  std::lock_guard lock(clock_.mutex_);
  ++clock_.waiters_;
  clock_.waiterChange_.notify_all();
}

ManualClock::ScopedWaiter::~ScopedWaiter() {
  std::lock_guard lock(clock_.mutex_);
  --clock_.waiters_;
  clock_.waiterChange_.notify_all();
}

bool ManualClock::waitForWaiters(int n, std::chrono::milliseconds realTimeout) {
  std::unique_lock lock(mutex_);
  return waiterChange_.wait_for(lock, realTimeout, [&] { return waiters_.load() >= n; });
}

ScaledClock::ScaledClock(double factor)
    : factor_(factor), realStart_(std::chrono::steady_clock::now()) {}

Clock::Duration ScaledClock::scaledDown(Duration d) const {
  return std::chrono::duration_cast<Duration>(d / factor_);
}

Clock::TimePoint ScaledClock::now() {
  auto real = std::chrono::steady_clock::now() - realStart_;
  return realStart_ + std::chrono::duration_cast<Duration>(real * factor_);
}

Poco::Timestamp ScaledClock::wallNow() {
  auto real = std::chrono::steady_clock::now() - realStart_;
  return wallStart_ + std::chrono::duration_cast<std::chrono::microseconds>(real * factor_).count();
}

void ScaledClock::sleepFor(Duration d) { std::this_thread::sleep_for(scaledDown(d)); }

bool ScaledClock::waitFor(Poco::Event& event, Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(scaledDown(timeout)).count();
  // Poco waits in whole milliseconds; round up so a short wait still waits.
  long waitMs = static_cast<long>((ms + 999) / 1000);
  return event.tryWait(waitMs);
}

}  // namespace korv
