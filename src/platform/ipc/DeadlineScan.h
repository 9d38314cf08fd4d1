// Looking at deadlines on the process clock (korv::Clock::get()), for the
// read loop's frames being read and frames being written: both kinds are
// looked at the same way before a read thread waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/clock/Clock.h"

namespace korv::ipc {

// With a test clock installed, time moves when the test says so; deadlines
// are then looked at in real slices of this length.
inline constexpr int kTestClockSliceMs = 5;

// Milliseconds until `deadline` on `clock`, for a poll or epoll wait:
// rounded up, and at most one slice when the clock is not real time.
inline int waitMs(Clock& clock, Clock::TimePoint deadline) {
  const auto left = deadline - clock.now();
  if (left <= Clock::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (&clock != &SystemClock::instance())
    return static_cast<int>(std::min<int64_t>(ms, kTestClockSliceMs));
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// One look at the deadlines of a kind (frames being read, frames being
// written): those that passed are marked expired once, the others bound
// the wait until the next.
class DeadlineScan {
 public:
  DeadlineScan() : clock_(Clock::get()), now_(clock_.now()) {}
  // True when `deadline` passed now (marked in `expired`; false again for
  // one marked already); else it bounds timeoutMs().
  bool passed(const std::atomic<Clock::Duration::rep>& deadline, std::atomic<bool>& expired) {
    if (expired.load(std::memory_order_relaxed)) return false;
    const Clock::TimePoint at{Clock::Duration{deadline.load(std::memory_order_relaxed)}};
    if (at <= now_) {
      expired.store(true, std::memory_order_relaxed);
      return true;
    }
    const int ms = waitMs(clock_, at);
    timeoutMs_ = timeoutMs_ < 0 ? ms : std::min(timeoutMs_, ms);
    return false;
  }
  // The wait until the nearest deadline not passed, in ms; -1: none.
  int timeoutMs() const { return timeoutMs_; }

 private:
  Clock& clock_;
  const Clock::TimePoint now_;
  int timeoutMs_ = -1;
};

}  // namespace korv::ipc
