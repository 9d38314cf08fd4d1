/*
 * Checks a path, then lays it out as a socket address with its matching length; each refusal
 * returns before the path is copied.
 */
#include "platform/ipc/UnixSocketAddress.h"

#include <cstddef>
#include <cstring>

namespace korv::ipc {

Result<UnixSocketAddress> unixSocketAddress(const std::string& path) {
  auto refuse = [](const char* reason) { return Failure{reason}; };
  if (path.empty()) return refuse("empty socket path");
  if (path.find('\0') != std::string::npos) return refuse("socket path holds a NUL byte");
  UnixSocketAddress a;
  // The NUL that ends the path must fit too.
  if (path.size() >= sizeof(a.address.sun_path)) return refuse(kSocketPathTooLong);
  a.address.sun_family = AF_UNIX;
  std::memcpy(a.address.sun_path, path.data(), path.size());
  a.address.sun_path[path.size()] = '\0';
  // For "/tmp/a", 6 bytes, this is the offset of sun_path plus 7.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

}  // namespace korv::ipc
