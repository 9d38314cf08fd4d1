// The audit token of a peer process: the platform's audit_token_t, eight
// unsigned 32-bit words. On Linux the XPC stand-in fills it from
// SO_PEERCRED and the peer's start time, in the platform's word layout:
//
//   val[0] audit user id   val[4] real group id
//   val[1] effective uid   val[5] process id
//   val[2] effective gid   val[6] audit session id (0 here)
//   val[3] real user id    val[7] process id version = the process's start
//                                  time (clock ticks since boot, low 32 bits)
//
// The pid version is what lets the code-identity stand-in refuse a token
// whose process id has since been reused by another process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace korv::security {

struct AuditToken {
  std::array<uint32_t, 8> val{};

  pid_t pid() const { return static_cast<pid_t>(val[5]); }
  uid_t euid() const { return static_cast<uid_t>(val[1]); }
  gid_t egid() const { return static_cast<gid_t>(val[2]); }
  uint32_t pidVersion() const { return val[7]; }

  static AuditToken make(pid_t pid, uid_t uid, gid_t gid, uint32_t pidVersion);
  // The token of a live process, read from /proc; nullopt when it is gone.
  static std::optional<AuditToken> forProcess(pid_t pid);

  // The 32 bytes in memory order, as the token is handed to the system.
  std::vector<uint8_t> bytes() const;
  static std::optional<AuditToken> fromBytes(const std::vector<uint8_t>& bytes);

  bool operator==(const AuditToken&) const = default;
};

// What /proc/<pid>/stat says of a process's parent and start time.
struct ProcessStat {
  pid_t parent = 0;        // field 4
  uint64_t startTime = 0;  // field 22, clock ticks since boot
};
// nullopt when the process does not exist.
std::optional<ProcessStat> readProcessStat(pid_t pid);

// Start time of a process (field 22 of /proc/<pid>/stat, clock ticks since
// boot), or nullopt when the process does not exist.
std::optional<uint64_t> processStartTime(pid_t pid);

}  // namespace korv::security
