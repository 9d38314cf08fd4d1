// The audit token of the process at the other end of a Unix socket.
//
// SO_PEERCRED gives the process, user and group ids as of connect(). The
// peer's start time (/proc/<pid>/stat) goes into the pid-version word so
// that later checks can refuse a token whose pid was reused. Where the
// kernel offers SO_PEERPIDFD (Linux 6.5 and later), the peer is pinned: the
// start time is read while holding the pidfd, and the pidfd is asked
// afterwards whether the process still exists (a pid is only reused after
// its process was reaped, which the pidfd would report). Without pidfd
// support the start time is read without that proof.
//
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <string>

#include "platform/security/AuditToken.h"

namespace korv::xpc {

// nullopt (with `error` saying why) when the peer is unknown or already gone.
std::optional<platform::AuditToken> auditTokenForSocket(int fd, std::string* error = nullptr);

// True when this kernel answers SO_PEERPIDFD on `fd`.
bool peerPidfdSupported(int fd);

}  // namespace korv::xpc
