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

#include <string>

#include "platform/foundation/Result.h"
#include "platform/security/AuditToken.h"
#include "platform/security/PathControl.h"

namespace korv::ipc {

// A failure when the peer is unknown or already gone.
Result<security::AuditToken> auditTokenForSocket(int fd);

// True when this kernel answers SO_PEERPIDFD on `fd`.
bool peerPidfdSupported(int fd);

// The privileged namespace (a connection made with the privileged option):
// only root can publish a service there. True when `token` (of the peer at
// `socketPath`) names a process that ran as root when it started listening
// (SO_PEERCRED records the listener's credentials at listen(), so a later
// exec of a set-user-id program changes nothing), and when the socket and
// every directory above it belong to root and nobody else may write them
// (so nobody else could have put a socket there). Otherwise a failure with
// the reason.
Result<void> isPrivilegedEndpoint(const std::string& socketPath, const security::AuditToken& token);

// The two halves of that check, for a client that must check the socket
// before it connects. The socket at `socketPath` when it and every directory
// above belong to root and nobody else may write them (its own directory
// not even with the sticky bit), held open by the walk that checked it
// (PathControl.h): connect through its descriptorPath().
Result<security::ControlledPath> openPrivilegedSocket(const std::string& socketPath);
// True when `token` names a process that ran as root when it listened.
Result<void> isPrivilegedListener(const security::AuditToken& token);

}  // namespace korv::ipc
