#include "support/TestClocks.h"

#include <thread>

namespace korv::test {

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
  const TimePoint deadline = now() + d;
  ScopedWaiter counted(*this);
  std::unique_lock lock(mutex_);
  advanced_.wait(lock, [&] {
    counted.looked_ = advances_;
    waiterChange_.notify_all();
    return steadyStart_ + offset_ >= deadline;
  });
}

bool ManualClock::waitFor(Poco::Event& event, Duration timeout) {
  const TimePoint deadline = now() + timeout;
  ScopedWaiter counted(*this);
  // Poco::Event cannot be waited on together with a condition variable, so
  // poll it in short real-time slices while fake time has not reached the
  // deadline.
  for (;;) {
    if (event.tryWait(1)) return true;
    if (counted.reached(deadline)) return false;
  }
}

bool ManualClock::waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Duration timeout, const std::function<bool()>& ready) {
  // The deadline is fixed before the thread counts as a waiter: a test that
  // sees the waiter and advances at once must not move the deadline too.
  const TimePoint deadline = now() + timeout;
  ScopedWaiter counted(*this);
  while (!ready()) {
    if (counted.reached(deadline)) return false;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void ManualClock::beginExternalWait() {
  std::lock_guard lock(mutex_);
  ++waiters_;
  waiterChange_.notify_all();
}

void ManualClock::endExternalWait() {
  std::lock_guard lock(mutex_);
  --waiters_;
  waiterChange_.notify_all();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    offset_ += d;
    ++advances_;
  }
  advanced_.notify_all();
}

bool ManualClock::waitUntilWaitersLooked(std::chrono::milliseconds realTimeout) {
  std::unique_lock lock(mutex_);
  return waiterChange_.wait_for(lock, realTimeout, [&] {
    for (const ScopedWaiter* w : looking_)
      if (w->looked_ != advances_) return false;
    return true;
  });
}

// Waiter counts change under the mutex so that waitForWaiters() cannot miss
// a notification between its check and its wait.
ManualClock::ScopedWaiter::ScopedWaiter(ManualClock& clock) : clock_(clock) {
  std::lock_guard lock(clock_.mutex_);
  ++clock_.waiters_;
  looked_ = clock_.advances_;
  clock_.looking_.push_back(this);
  clock_.waiterChange_.notify_all();
}

ManualClock::ScopedWaiter::~ScopedWaiter() {
  std::lock_guard lock(clock_.mutex_);
  --clock_.waiters_;
  std::erase(clock_.looking_, this);
  clock_.waiterChange_.notify_all();
}

bool ManualClock::ScopedWaiter::reached(TimePoint deadline) {
  std::lock_guard lock(clock_.mutex_);
  if (looked_ != clock_.advances_) {
    looked_ = clock_.advances_;
    clock_.waiterChange_.notify_all();
  }
  return clock_.steadyStart_ + clock_.offset_ >= deadline;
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

void ScaledClock::sleepFor(Duration d) {
  std::this_thread::sleep_for(scaledDown(d));
}

bool ScaledClock::waitFor(Poco::Event& event, Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(scaledDown(timeout)).count();
  // Poco waits in whole milliseconds; round up so a short wait still waits.
  long waitMs = static_cast<long>((ms + 999) / 1000);
  return event.tryWait(waitMs);
}

}  // namespace korv::test
