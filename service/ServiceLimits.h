// What one local user may make the service spend, and the small counters
// that keep to it. The service's socket is open to every local user, so each
// resource a peer controls has a named bound here:
//
//   kMaxConnectionsPerUid   concurrent connections of one user
//   kMaxConnections         concurrent connections in all
//   kEventBurstPerHost      events a host may send at once ...
//   kEventRefillInterval    ... and then one per interval
//   kMaxEventKeyBytes,      longest event key and event data text accepted
//   kMaxEventDataBytes
//   kEventsFileMaxBytes     (EventsFile.h) the events file's size before it
//                           is rotated
//
// ConnectionLimits counts open connections per uid; EventRateLimiter is one
// host's token bucket on the injectable clock.
//
// Thread safety: ConnectionLimits may be used from any thread (`mutex_`);
// an EventRateLimiter belongs to one connection and is used on that
// connection's queue only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/clock/Clock.h"

namespace korv::service {

// A browser starts one host per extension connection and profile; a user
// with a few browsers and profiles open has a handful. 32 leaves room for
// that many times over while one user can hold at most this share of the
// service (each connection costs a reader thread and a queue thread).
inline constexpr size_t kMaxConnectionsPerUid = 32;
// All users together: bounds the service's threads (two per connection) and
// buffers well below the process and memory limits of a system daemon.
inline constexpr size_t kMaxConnections = 256;

// A host raises an event per notable condition, at most about one per
// one-second turn of its loop, plus a few at once when it starts or stops
// (verification, exit). 30 at once and one a second after that covers a
// host's worst honest case with room to spare.
inline constexpr uint32_t kEventBurstPerHost = 30;
inline constexpr std::chrono::seconds kEventRefillInterval{1};

// The host's event keys are "id", "reason" or empty and its data texts are
// empty, a number or a bundle identifier. Anything near these bounds is not
// from an honest host.
inline constexpr size_t kMaxEventKeyBytes = 256;
inline constexpr size_t kMaxEventDataBytes = 4096;

// True for 1, 10, 100, ...: refusals are logged at these counts only, so a
// flood of refused requests costs a handful of log lines.
bool isPowerOfTen(uint64_t n);

class ConnectionLimits {
 public:
  enum class Verdict { Admitted, UserFull, AllFull };

  explicit ConnectionLimits(size_t perUid = kMaxConnectionsPerUid, size_t total = kMaxConnections)
      : perUid_(perUid), total_(total) {}

  // Counts a new connection of `uid` when both limits allow it.
  Verdict admit(uid_t uid);
  // Forgets one admitted connection of `uid`.
  void release(uid_t uid);
  // Refusals of `uid` so far, the current one included (for logging).
  uint64_t refusalsOf(uid_t uid) const;
  size_t openOf(uid_t uid) const;
  size_t open() const;
  size_t perUidLimit() const { return perUid_; }
  size_t totalLimit() const { return total_; }

 private:
  const size_t perUid_;
  const size_t total_;
  mutable std::mutex mutex_;
  std::map<uid_t, size_t> open_;  // only uids with open connections
  std::map<uid_t, uint64_t> refused_;
  size_t openTotal_ = 0;
};

class EventRateLimiter {
 public:
  explicit EventRateLimiter(korv::Clock& clock = korv::Clock::get(),
                            uint32_t burst = kEventBurstPerHost,
                            korv::Clock::Duration refill = kEventRefillInterval);
  // Takes one event's token; false when the host is over its rate.
  bool take();
  // Events refused so far.
  uint64_t refused() const { return refused_; }

 private:
  korv::Clock& clock_;
  const uint32_t burst_;
  const korv::Clock::Duration refill_;
  uint32_t tokens_;
  korv::Clock::TimePoint last_;
  uint64_t refused_ = 0;
};

}  // namespace korv::service
