// The hosts connected to the service, and the rule that refuses a second
// host started by the same browser process.
//
// A browser starts one host per extension connection; a second host whose
// parent is the parent of a host already connected (another browser profile
// in the same browser process) is refused: every request it sends gets a
// failure answer carrying "<NativeAppExistWithSameParent>", on which the
// host ends itself.
//
// The parent is read from /proc/<pid>/stat when the host connects. The other
// hosts' parents are read again at that moment (not remembered), so a host
// whose browser died and that was re-parented no longer blocks a newcomer;
// and a host counts only while its start time still matches the one taken
// from its connection, so a reused process id never stands in for it.
// Refused hosts do not count as connected hosts themselves.
//
// Thread safety: every member may be called from any thread; `mutex_`
// guards `hosts_`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace lumo {

// What the rule needs to know about a live process.
struct ProcessFacts {
  pid_t parent = 0;
  uint64_t startTime = 0;  // clock ticks since boot
};

class HostRegistry {
 public:
  using ConnectionId = uint64_t;
  using FactsLookup = std::function<std::optional<ProcessFacts>(pid_t)>;

  // `lookup` defaults to /proc/<pid>/stat; tests pass their own.
  explicit HostRegistry(FactsLookup lookup = {});

  // Registers a new connection from `pid` (whose start time the connection's
  // audit token carried, low 32 bits). Returns true when the host is
  // accepted, false when it is a second host of an already connected host's
  // parent.
  bool add(ConnectionId id, pid_t pid, uint32_t startTimeLow32);
  void remove(ConnectionId id);
  bool isRefused(ConnectionId id) const;

  // Accepted hosts, for the operator's commands: (connection, pid).
  std::vector<std::pair<ConnectionId, pid_t>> acceptedHosts() const;

  // Field 4 (ppid) and field 22 (starttime) of /proc/<pid>/stat.
  static std::optional<ProcessFacts> procFacts(pid_t pid);

 private:
  struct Host {
    pid_t pid = 0;
    uint32_t startTimeLow32 = 0;
    bool refused = false;
  };
  FactsLookup lookup_;
  mutable std::mutex mutex_;
  std::map<ConnectionId, Host> hosts_;
};

}  // namespace lumo
