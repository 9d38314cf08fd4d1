// The address of a Unix-domain socket named by a file-system path, checked
// to fit before anything is copied into it.
//
// sun_path holds 108 bytes on Linux, its terminating NUL included. A longer
// path cannot name a socket at all (copying it would write past the
// address), and a path with a NUL inside would name another, shorter path.
// Both are refused with the reason, as is an empty path; connect, bind and
// the listener's probe all take their address from here.
//
// Thread safety: a pure function of its argument.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/foundation/Result.h"

namespace korv::ipc {

struct UnixSocketAddress {
  sockaddr_un address{};
  // The bytes of `address` in use: the family, the path and its NUL.
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The reason given for a path too long for sun_path.
inline constexpr const char* kSocketPathTooLong = "socket path too long for a socket address";

// The address of the socket at `path`; a failure when the path is empty,
// holds a NUL byte or does not fit sun_path.
Result<UnixSocketAddress> unixSocketAddress(const std::string& path);

}  // namespace korv::ipc
