// The hosts connected to the service, and the rule that refuses a second
// host started by the same browser process.
//
// A browser starts one host per extension connection; a second host whose
// parent is the parent of a host already connected (another browser profile
// in the same browser process) is refused: every request it sends gets a
// failure answer carrying "<NativeAppExistWithSameParent>", on which the
// host ends itself.
//
// The parent is read from /proc/<pid>/stat when the host connects. The
// parents of the hosts that connected under the newcomer's parent are read
// again at that moment, so a host whose browser died and that was
// re-parented no longer blocks a newcomer (the hosts of other parents cannot
// have the newcomer's: an accept reads its own browser's hosts, not all);
// and a host counts only while its start time still matches the one taken
// from its connection, so a reused process id never stands in for it.
// Refused hosts do not count as connected hosts themselves.
//
// For the operator's status it also keeps, per connection, what an
// administrator asks of a host: its uid, its parent and the parent's
// executable (read when it connected), when it connected, and how many RUM
// commands and events it sent.
//
// Thread safety: every member may be called from any thread; `mutex_`
// guards `hosts_`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Mutex.h"

namespace korv::service {

// What the rule needs to know about a live process.
struct ProcessFacts {
  pid_t parent = 0;
  uint64_t startTime = 0;  // clock ticks since boot
};

// One connected host as the operator's status lists it.
struct HostStatus {
  pid_t pid = 0;
  uid_t uid = 0;
  pid_t parent = 0;              // 0 when it could not be read
  std::string parentExecutable;  // empty when it could not be read
  std::chrono::system_clock::time_point connectedSince;
  // RUM commands and events taken on (a refused host's are not counted).
  uint64_t requests = 0;
  uint64_t events = 0;
  bool refused = false;  // a second host of a connected host's parent
  // Empty for a connection that passed the caller checks so far; otherwise
  // why it did not ("not-in-host-group", "unsigned").
  std::string unverified;
};

class HostRegistry {
 public:
  using ConnectionId = uint64_t;
  using FactsLookup = std::function<std::optional<ProcessFacts>(pid_t)>;
  using ExecutableLookup = std::function<std::string(pid_t)>;

  // `lookup` defaults to /proc/<pid>/stat and `executable` to
  // /proc/<pid>/exe; tests pass their own.
  explicit HostRegistry(FactsLookup lookup = {}, ExecutableLookup executable = {});

  // Registers a new connection from `pid` (whose start time the connection's
  // audit token carried, low 32 bits) running as `uid`. Returns true when
  // the host is accepted, false when it is a second host of an already
  // connected host's parent.
  bool add(ConnectionId id, pid_t pid, uint32_t startTimeLow32, uid_t uid = 0);
  void remove(ConnectionId id);
  bool isRefused(ConnectionId id) const;

  // Marks a connection that failed a caller check, with the reason.
  void setUnverified(ConnectionId id, std::string reason);
  // Counts one RUM command or one event of a connection.
  void countRequest(ConnectionId id);
  void countEvent(ConnectionId id);

  // The parent executable read when connection `id` was made; empty when
  // unknown.
  std::string parentExecutableOf(ConnectionId id) const;

  // Accepted hosts that passed the caller checks so far, for the operator's
  // commands: (connection, pid).
  std::vector<std::pair<ConnectionId, pid_t>> acceptedHosts() const;
  // Every connected host, refused ones included, oldest connection first.
  std::vector<HostStatus> status() const;

  // Field 4 (ppid) and field 22 (starttime) of /proc/<pid>/stat.
  static std::optional<ProcessFacts> procFacts(pid_t pid);
  // The target of /proc/<pid>/exe, or empty.
  static std::string procExecutable(pid_t pid);

 private:
  struct Host {
    pid_t pid = 0;
    uint32_t startTimeLow32 = 0;
    bool refused = false;
    HostStatus status;
  };
  FactsLookup lookup_;
  ExecutableLookup executable_;
  mutable korv::foundation::Mutex mutex_;
  std::map<ConnectionId, Host> hosts_ KORV_GUARDED_BY(mutex_);
};

}  // namespace korv::service
