/*
 * Decides how much one local user may take of the service and keeps the tallies behind each
 * decision. Connections are counted on admission and given back on release, events pass a token
 * bucket and a byte share that refill from elapsed clock time, and bytes being read are charged to
 * an account shared by a user's connections. Nothing runs in the background: refills are worked
 * out inside the call that asks. The per-user maps sit behind a mutex, while a read account, once
 * handed out, works on atomics alone.
 */
#include "ServiceLimits.h"

#include <algorithm>
#include <atomic>

#include "platform/ipc/KeyedArchive.h"

namespace korv::service {

// A negative payload size counts as 0, which leaves just the archive overhead. The sum is made in
// 64 bits so that a large policy value cannot wrap before the cap applies. For 128 KiB: 262,144 +
// 16,384 = 278,528 bytes.
size_t maxVerifiedFrameBytes(int32_t maxPayloadSizeKiB) {
  const uint64_t text = 2u * 1024u * static_cast<uint64_t>(std::max(maxPayloadSizeKiB, 0));
  return static_cast<size_t>(
      std::min<uint64_t>(text + kArchiveOverheadBytes, korv::ipc::kMaxArchiveSize));
}

bool isPowerOfTen(uint64_t n) {
  // Zero stays zero when divided by ten, so without this the loop would never end.
  if (n == 0) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}

// A refusal leaves `*evicted` untouched. Example with the default limits: eight users hold 32 each
// and a ninth arrives. The equal share is 256 / 9 = 28, the newcomer has 0 and the largest holder
// 32, so one of those 32 is taken and the total stays at 256.
ConnectionLimits::Verdict ConnectionLimits::admit(uid_t uid, uid_t* evicted) {
  korv::foundation::MutexLock lock(mutex_);
  auto it = open_.find(uid);
  const size_t ofUser = it == open_.end() ? 0 : it->second;
  Verdict verdict = Verdict::Admitted;
  uid_t victim = 0;
  if (ofUser >= perUid_) {
    verdict = Verdict::UserFull;
  } else if (openTotal_ >= total_) {
    verdict = Verdict::AllFull;
    const size_t users = open_.size() + (ofUser == 0 ? 1 : 0);
    auto largest = std::max_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    // Taking one from the largest holder must leave it at least as many as
    // the newcomer then has, or the exchange would only move the unfairness.
    if (ofUser < total_ / users && largest != open_.end() && largest->second > ofUser + 1) {
      verdict = Verdict::Evicting;
      victim = largest->first;
      if (--largest->second == 0) open_.erase(largest);
      --openTotal_;
    }
  }
  if (verdict == Verdict::UserFull || verdict == Verdict::AllFull) {
    ++refused_[uid];
    return verdict;
  }
  // Without an eviction this stores 0, which is also a valid uid, so the caller must go by the
  // verdict.
  if (evicted) *evicted = victim;
  ++open_[uid];
  ++openTotal_;
  return verdict;
}

void ConnectionLimits::release(uid_t uid) {
  korv::foundation::MutexLock lock(mutex_);
  auto it = open_.find(uid);
  // An unknown uid changes nothing; otherwise the total would drop with no connection behind it.
  if (it == open_.end()) return;
  // Entries at zero are removed because admit() divides the total by the size of this map.
  if (--it->second == 0) open_.erase(it);
  --openTotal_;
}

uint64_t ConnectionLimits::refusalsOf(uid_t uid) const {
  korv::foundation::MutexLock lock(mutex_);
  auto it = refused_.find(uid);
  return it == refused_.end() ? 0 : it->second;
}

size_t ConnectionLimits::openOf(uid_t uid) const {
  korv::foundation::MutexLock lock(mutex_);
  auto it = open_.find(uid);
  return it == open_.end() ? 0 : it->second;
}

size_t ConnectionLimits::open() const {
  korv::foundation::MutexLock lock(mutex_);
  return openTotal_;
}

EventRateLimiter::EventRateLimiter(korv::Clock& clock, uint32_t burst, korv::Clock::Duration refill)
    : clock_(clock), burst_(burst), refill_(refill), tokens_(burst), last_(clock.now()) {}

bool EventRateLimiter::take() {
  // Whole intervals since the last refill each give a token back, up to the
  // burst; the remainder of a started interval is kept for the next call.
  const auto now = clock_.now();
  // A refill of zero or less turns refilling off and keeps the division below from dividing by
  // zero.
  if (refill_.count() > 0 && now > last_) {
    const int64_t intervals = (now - last_) / refill_;
    if (intervals > 0) {
      const int64_t room = burst_ - tokens_;
      tokens_ += static_cast<uint32_t>(intervals < room ? intervals : room);
      // With 10 of 30 tokens and 3.5 s gone at one per second, three are added and `last_` moves 3
      // s, keeping the half second. A full bucket saves up no time, so it restarts from now.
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

UserEventBudgets::UserEventBudgets(uint64_t bytesPerDay, korv::Clock& clock, uint32_t burst,
                                   korv::Clock::Duration refill)
    : clock_(clock), bytesPerDay_(bytesPerDay), burst_(burst), refill_(refill) {}

// A user seen for the first time starts with a full burst and a full share.
UserEventBudgets::User& UserEventBudgets::user(uid_t uid) {
  auto it = users_.find(uid);
  if (it == users_.end()) {
    it = users_
             .emplace(
                 uid,
                 User{EventRateLimiter(clock_, burst_, refill_), bytesPerDay_, clock_.now(), {}})
             .first;
  }
  return it->second;
}

UserEventBudgets::Verdict UserEventBudgets::takeEvent(uid_t uid) {
  korv::foundation::MutexLock lock(mutex_);
  User& u = user(uid);
  if (u.rate.take()) return Verdict::Taken;
  ++u.dropped.overRate;
  return Verdict::OverRate;
}

UserEventBudgets::Verdict UserEventBudgets::takeBytes(uid_t uid, uint64_t bytes) {
  korv::foundation::MutexLock lock(mutex_);
  User& u = user(uid);
  // The share refills evenly: bytesPerDay over the window, counted in whole
  // milliseconds (a day's share times a day's milliseconds stays far inside
  // 64 bits).
  const auto now = clock_.now();
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - u.refilled).count();
  const int64_t windowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kEventShareWindow).count();
  if (elapsedMs > 0) {
    const uint64_t gained =
        elapsedMs >= windowMs
            ? bytesPerDay_
            : bytesPerDay_ * static_cast<uint64_t>(elapsedMs) / static_cast<uint64_t>(windowMs);
    // Compared with the room left rather than added first, so the share never exceeds its cap. A
    // share of 0 bytes also ends here, before the division by it below.
    if (gained >= bytesPerDay_ - u.bytes) {
      u.bytes = bytesPerDay_;
      u.refilled = now;
    } else if (gained > 0) {
      // Keep the part of a byte not yet earned for the next call.
      u.bytes += gained;
      // At 2 MiB a day, 100 ms earn 2 bytes, which took 82 ms; the other 18 ms count next time.
      u.refilled += std::chrono::milliseconds(
          static_cast<int64_t>(gained * static_cast<uint64_t>(windowMs) / bytesPerDay_));
    }
  }
  // A request larger than what is left takes nothing, so a smaller one may still fit.
  if (bytes > u.bytes) {
    ++u.dropped.overShare;
    return Verdict::OverShare;
  }
  u.bytes -= bytes;
  return Verdict::Taken;
}

std::map<uid_t, UserEventBudgets::Dropped> UserEventBudgets::dropped() const {
  korv::foundation::MutexLock lock(mutex_);
  std::map<uid_t, Dropped> out;
  for (const auto& [uid, u] : users_) {
    if (u.dropped.overRate || u.dropped.overShare) out.emplace(uid, u.dropped);
  }
  return out;
}

UserEventBudgets::Dropped UserEventBudgets::droppedOf(uid_t uid) const {
  korv::foundation::MutexLock lock(mutex_);
  auto it = users_.find(uid);
  return it == users_.end() ? Dropped{} : it->second.dropped;
}

// One user's bytes in flight against its budget; lock-free, as every read
// thread charges it.
class UserReadBudgets::Account final : public korv::ipc::ReadAccount {
 public:
  explicit Account(size_t budget) : budget_(budget) {}

  // May grant less than asked: with 1,000,000 of 1,048,576 bytes used, a request for 100,000 gets
  // 48,576. A failed exchange reloads `used`, and the grant is worked out again.
  size_t take(size_t want) override {
    size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t budget = budget_.load(std::memory_order_relaxed);
      // takeAnyway() can push the use past the budget, where the subtraction below would wrap.
      if (used >= budget) return 0;
      const size_t grant = std::min(want, budget - used);
      if (used_.compare_exchange_weak(used, used + grant, std::memory_order_acq_rel)) return grant;
    }
  }
  void takeAnyway(size_t bytes) override { used_.fetch_add(bytes, std::memory_order_acq_rel); }
  void giveBack(size_t bytes) override { used_.fetch_sub(bytes, std::memory_order_acq_rel); }

  void raiseTo(size_t budget) {
    size_t now = budget_.load(std::memory_order_relaxed);
    // A failed exchange refreshes `now`, so a larger budget set by another thread meanwhile is
    // kept.
    while (now < budget && !budget_.compare_exchange_weak(now, budget)) {
    }
  }
  // The two loads are separate, so the pair may not belong to the same instant.
  Use use() const {
    return {used_.load(std::memory_order_relaxed), budget_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<size_t> budget_;
  std::atomic<size_t> used_{0};
};

std::shared_ptr<korv::ipc::ReadAccount> UserReadBudgets::accountOf(uid_t uid, size_t frameCap) {
  korv::foundation::MutexLock lock(mutex_);
  auto& account = users_[uid];
  // The map keeps its own reference, so bytes still charged are remembered after the user's
  // connections let go of the account.
  if (!account) account = std::make_shared<Account>(floor_);
  account->raiseTo(frameCap);
  return account;
}

std::map<uid_t, UserReadBudgets::Use> UserReadBudgets::inFlight() const {
  std::map<uid_t, Use> out;
  korv::foundation::MutexLock lock(mutex_);
  for (const auto& [uid, account] : users_) {
    const Use use = account->use();
    if (use.inFlight > 0) out[uid] = use;
  }
  return out;
}

}  // namespace korv::service
