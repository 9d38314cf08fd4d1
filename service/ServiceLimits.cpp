#include "ServiceLimits.h"

namespace korv::service {

bool isPowerOfTen(uint64_t n) {
  if (n == 0) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}

ConnectionLimits::Verdict ConnectionLimits::admit(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(uid);
  const size_t ofUser = it == open_.end() ? 0 : it->second;
  Verdict verdict = Verdict::Admitted;
  if (ofUser >= perUid_) {
    verdict = Verdict::UserFull;
  } else if (openTotal_ >= total_) {
    verdict = Verdict::AllFull;
  }
  if (verdict != Verdict::Admitted) {
    ++refused_[uid];
    return verdict;
  }
  ++open_[uid];
  ++openTotal_;
  return verdict;
}

void ConnectionLimits::release(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(uid);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
  --openTotal_;
}

uint64_t ConnectionLimits::refusalsOf(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = refused_.find(uid);
  return it == refused_.end() ? 0 : it->second;
}

size_t ConnectionLimits::openOf(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(uid);
  return it == open_.end() ? 0 : it->second;
}

size_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return openTotal_;
}

EventRateLimiter::EventRateLimiter(korv::Clock& clock, uint32_t burst, korv::Clock::Duration refill)
    : clock_(clock), burst_(burst), refill_(refill), tokens_(burst), last_(clock.now()) {}

bool EventRateLimiter::take() {
  // Whole intervals since the last refill each give a token back, up to the
  // burst; the remainder of a started interval is kept for the next call.
  const auto now = clock_.now();
  if (refill_.count() > 0 && now > last_) {
    const int64_t intervals = (now - last_) / refill_;
    if (intervals > 0) {
      const int64_t room = burst_ - tokens_;
      tokens_ += static_cast<uint32_t>(intervals < room ? intervals : room);
      last_ = tokens_ == burst_ ? now : last_ + intervals * refill_;
    }
  }
  if (tokens_ == 0) {
    ++refused_;
    return false;
  }
  --tokens_;
  return true;
}

}  // namespace korv::service
