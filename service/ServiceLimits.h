// What one local user may make the service spend, and the small counters
// that keep to it. The service's socket is open to every local user, so each
// resource a peer controls has a named bound here:
//
//   kMaxConnectionsPerUid   concurrent connections of one user
//   kMaxConnections         concurrent connections in all
//   kUserBytesInFlight      bytes of frames one user's connections have
//                           buffered or handed on, together
//   kEventBurstPerUser      events one user's hosts may send at once ...
//   kEventRefillInterval    ... and then one per interval, all together
//   kEventFileSharesPerDay  one user's share of the events file: its cap
//                           divided by this, per day
//   kMaxEventKeyBytes,      longest event key and event data text accepted
//   kMaxEventDataBytes
//   kEventsFileMaxBytes     (EventsFile.h) the events file's size before it
//                           is rotated
//
// The budgets sit on the user, never on a connection or a process: a user
// opens as many of those as the limits allow. ConnectionLimits counts open
// connections per uid; EventRateLimiter is one token bucket on the
// injectable clock; UserEventBudgets holds each user's rate and share of the
// events file; UserReadBudgets holds each user's account of bytes in flight.
//
// Thread safety: ConnectionLimits, UserEventBudgets and UserReadBudgets (and
// its accounts) may be used from any thread; an EventRateLimiter is not locked (its owner locks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/foundation/Mutex.h"
#include "platform/ipc/ReadAccount.h"

namespace korv::service {

// A browser starts one host per extension connection and profile; a user
// with a few browsers and profiles open has a handful. 32 leaves room for
// that many times over while one user can hold at most this share of the
// service.
inline constexpr size_t kMaxConnectionsPerUid = 32;
// All users together. Connections hold no threads (one read loop and one
// delivery pool serve them all) and cost about 15 KiB each: memory and
// answer latency would allow 2,000 (bench_service: 39 MiB, p99 within 2 ms
// quiet and 3-4 ms under one user's slow-reader attack). What the total
// bounds is frames in flight: a verified connection may be reading a frame
// of up to maxVerifiedFrameBytes (272 KiB under the default policy), so 256
// hold at most 68 MiB. 256 needs 576 descriptors (descriptorsFor), inside
// the usual soft limit of 1,024.
inline constexpr size_t kMaxConnections = 256;

// Descriptors the service needs for `connections` open at once: each
// connection's socket, and a second descriptor of it while its outbox waits
// for room (the read loop watches that one for writability), plus the
// listener, the control socket, the read loop's epoll and wake descriptors,
// the events file, the journal's socket and the transient ones of an accept
// (the peer's pidfd) and of a signature check (the executable it reads).
inline constexpr size_t kDescriptorsPerConnection = 2;
inline constexpr size_t kReservedDescriptors = 64;
constexpr size_t descriptorsFor(size_t connections) {
  return connections * kDescriptorsPerConnection + kReservedDescriptors;
}

// A connection not made with the host group can only ask the version
// question; it may stay this long, then its slot is given back.
inline constexpr std::chrono::seconds kUnverifiedGrace{5};
// ... and its frames may be no longer than the version question and a
// refused request need (a few hundred bytes): a caller nobody vouches for
// cannot make the service buffer or decode megabytes.
inline constexpr size_t kMaxUnverifiedFrameBytes = 16u << 10;

// A verified host's frames: the largest RUM text the policy allows
// (max_payload_size KiB) as the archive stores it, plus the archive around
// it. The archive keeps a text that is not all ASCII as UTF-16, which
// doubles a text of mostly one-byte characters at worst, so the text may
// take twice its UTF-8 length. Around it a RUM command carries the
// envelope, the class entries, the request record and its info dictionary
// with their keys: about 600 bytes; kArchiveOverheadBytes allows 16 KiB,
// room for a host that sends other entries beside the text, and the
// length a caller nobody vouches for may send anyway. 272 KiB under the
// default policy (128 KiB), never more than kMaxArchiveSize. A connection
// keeps the cap of the policy current when it was accepted: a reload
// (SIGHUP) applies to the connections made after it, so a frame already
// being read is never cut short by a smaller cap.
inline constexpr size_t kArchiveOverheadBytes = 16u << 10;
size_t maxVerifiedFrameBytes(int32_t maxPayloadSizeKiB);

// Bytes one user's connections may have in flight together: what they
// have buffered of frames being read (as the bytes arrive, not as the
// lengths announce) and the frames handed on and not yet answered. A user
// at the budget has its connections not read until bytes drain; the frame
// deadline still ends a frame that stalls meanwhile. 1 MiB holds more than
// three whole frames of the default policy (272 KiB) and the small frames
// of all 32 connections at once (4 KiB each), so honest hosts never wait;
// 32 connections trickling the longest frames hold 1 MiB instead of
// 8.5 MiB. A user whose frame cap is larger (a raised max_payload_size) has
// a budget of that cap: one whole frame always fits. The read loop lets one
// frame of the user at a time run past the budget to its end, so a user
// holds at most the budget and one frame (1.27 MiB by default), and parts
// of several frames never hold the budget for good. It also bounds how
// many of one user's frames are decoded at once: 16 expansion archives
// sent together under a 2,048 KiB policy peak at 80 MiB instead of 181.
inline constexpr size_t kUserBytesInFlight = 1u << 20;

// A host raises an event per notable condition, at most about one per
// one-second turn of its loop, plus a few at once when it starts or stops
// (verification, exit). 30 at once and one a second after that, for all of a
// user's hosts together, covers a user with several browsers and profiles
// starting at once with room to spare.
inline constexpr uint32_t kEventBurstPerUser = 30;
inline constexpr std::chrono::seconds kEventRefillInterval{1};

// An honest host's event line is a few hundred bytes: a day of them is a few
// kilobytes. Each user may fill a quarter of the events file's cap a day
// (2 MiB of the 8 MiB): one user at the full rate cannot even rotate the
// file within a day, so other users' earlier events stay in it.
inline constexpr uint64_t kEventFileSharesPerDay = 4;
inline constexpr std::chrono::hours kEventShareWindow{24};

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
  // Evicting: admitted in place of a connection of the user `*evicted`,
  // whose count is already given back (the caller closes that connection
  // and must not release it again).
  enum class Verdict { Admitted, Evicting, UserFull, AllFull };

  explicit ConnectionLimits(size_t perUid = kMaxConnectionsPerUid, size_t total = kMaxConnections)
      : perUid_(perUid), total_(total) {}

  // Counts a new connection of `uid` when both limits allow it. When the
  // total is reached, a user holding less than an equal share of it (the
  // total divided among the users with connections, the newcomer counted)
  // still gets in, in place of a connection of the user holding the most:
  // a few accounts cannot keep everybody else out.
  Verdict admit(uid_t uid, uid_t* evicted = nullptr);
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
  mutable korv::foundation::Mutex mutex_;
  std::map<uid_t, size_t> open_ KORV_GUARDED_BY(mutex_);  // only uids with open connections
  std::map<uid_t, uint64_t> refused_ KORV_GUARDED_BY(mutex_);
  size_t openTotal_ KORV_GUARDED_BY(mutex_) = 0;
};

// Each user's budget of bytes in flight (kUserBytesInFlight), one account
// shared by all of the user's connections, which the read loop charges
// (platform/ipc/ReadAccount.h). An account's budget is raised to the frame
// cap of any connection of the user when that is larger, so that one whole
// frame of the user's largest cap always fits; it is never lowered (a
// connection keeps the cap it was accepted with).
class UserReadBudgets {
 public:
  struct Use {
    size_t inFlight = 0;
    size_t budget = 0;
  };

  explicit UserReadBudgets(size_t budget = kUserBytesInFlight) : floor_(budget) {}
  // The account of `uid`'s connections, for one whose frames may be
  // `frameCap` bytes long.
  std::shared_ptr<korv::ipc::ReadAccount> accountOf(uid_t uid, size_t frameCap);
  // The users with bytes in flight now.
  std::map<uid_t, Use> inFlight() const;

 private:
  class Account;
  const size_t floor_;
  mutable korv::foundation::Mutex mutex_;
  // One account per local user that ever connected: bounded by the
  // machine's accounts, a few dozen bytes each.
  std::map<uid_t, std::shared_ptr<Account>> users_ KORV_GUARDED_BY(mutex_);
};

class EventRateLimiter {
 public:
  explicit EventRateLimiter(korv::Clock& clock = korv::Clock::get(),
                            uint32_t burst = kEventBurstPerUser,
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

// Each user's event budget, shared by all of the user's connections: the
// rate (an EventRateLimiter) and the share of the events file (a bucket of
// `bytesPerDay` bytes that refills evenly over kEventShareWindow).
class UserEventBudgets {
 public:
  enum class Verdict { Taken, OverRate, OverShare };
  struct Dropped {
    uint64_t overRate = 0;
    uint64_t overShare = 0;
  };

  explicit UserEventBudgets(uint64_t bytesPerDay, korv::Clock& clock = korv::Clock::get(),
                            uint32_t burst = kEventBurstPerUser,
                            korv::Clock::Duration refill = kEventRefillInterval);
  // One event of `uid` against the user's rate.
  Verdict takeEvent(uid_t uid);
  // `bytes` of the events file against the user's share.
  Verdict takeBytes(uid_t uid, uint64_t bytes);
  // What each user had refused so far (users with nothing refused are left
  // out).
  std::map<uid_t, Dropped> dropped() const;
  Dropped droppedOf(uid_t uid) const;
  uint64_t bytesPerDay() const { return bytesPerDay_; }

 private:
  struct User {
    EventRateLimiter rate;
    uint64_t bytes;  // left of the share
    korv::Clock::TimePoint refilled;
    Dropped dropped;
  };
  User& user(uid_t uid) KORV_REQUIRES(mutex_);

  korv::Clock& clock_;
  const uint64_t bytesPerDay_;
  const uint32_t burst_;
  const korv::Clock::Duration refill_;
  mutable korv::foundation::Mutex mutex_;
  // One entry per local user that ever sent an event: bounded by the
  // machine's accounts, a few hundred bytes each.
  std::map<uid_t, User> users_ KORV_GUARDED_BY(mutex_);
};

}  // namespace korv::service
