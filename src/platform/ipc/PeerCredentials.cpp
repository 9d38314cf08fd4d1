#include "platform/ipc/PeerCredentials.h"

#include "platform/foundation/FileHandle.h"
#include "platform/security/PathControl.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korv::ipc {

namespace {

// Linux 6.5 added SO_PEERPIDFD; older C library headers lack the name.
#ifndef SO_PEERPIDFD
constexpr int kSoPeerPidfd = 77;
#else
constexpr int kSoPeerPidfd = SO_PEERPIDFD;
#endif

int peerPidfd(int fd) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (::getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &len) != 0) return -1;
  return pidfd;
}

// True while the process behind `pidfd` has not been reaped. Signal 0 only
// checks; EPERM (a peer of another user, such as a root service) still
// proves the process exists.
bool pidfdAlive(int pidfd) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace

bool peerPidfdSupported(int fd) {
  return foundation::FileHandle(peerPidfd(fd)).valid();
}

Result<security::AuditToken> auditTokenForSocket(int fd) {
  auto refuse = [](std::string why) { return Failure{std::move(why)}; };
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return refuse(std::string("SO_PEERCRED failed: ") + std::strerror(errno));
  if (cred.pid <= 0) return refuse("the peer has no process id");

  foundation::FileHandle pidfd(peerPidfd(fd));
  auto start = security::processStartTime(cred.pid);
  if (pidfd) {
    // Read the start time while the pidfd holds the peer, then prove that
    // the pid was not reaped (and so not reused) before the read.
    const bool alive = pidfdAlive(pidfd.get());
    pidfd.reset();
    if (!alive) return refuse("the peer process " + std::to_string(cred.pid) + " has exited");
  }
  if (!start) return refuse("the peer process " + std::to_string(cred.pid) + " has exited");
  return security::AuditToken::make(cred.pid, cred.uid, cred.gid, static_cast<uint32_t>(*start));
}

Result<void> isPrivilegedListener(const security::AuditToken& token) {
  if (token.euid() != 0)
    return Failure{"the service runs as user " + std::to_string(token.euid()) + ", not as root"};
  return {};
}

Result<security::ControlledPath> openPrivilegedSocket(const std::string& socketPath) {
  auto refuse = [](const std::string& why) {
    return Failure{"the service socket is not root's alone: " + why};
  };
  const size_t slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash + 1 == socketPath.size())
    return refuse(socketPath + " names no socket in a directory");
  // The socket's own directory may not even be sticky-writable by others:
  // nobody but root may add names next to the service's.
  auto dir = security::openControlledPath(slash == 0 ? "/" : socketPath.substr(0, slash),
                                          security::FileKind::Directory, 0);
  if (!dir) return refuse(dir.error());
  auto socket = security::openControlledEntry(*dir, socketPath.substr(slash + 1),
                                              security::FileKind::Socket, 0);
  if (!socket) return refuse(socket.error());
  return socket;
}

Result<void> isPrivilegedEndpoint(const std::string& socketPath,
                                  const security::AuditToken& token) {
  if (auto listener = isPrivilegedListener(token); !listener) return listener;
  if (auto socket = openPrivilegedSocket(socketPath); !socket) return Failure{socket.error()};
  return {};
}

}  // namespace korv::ipc
