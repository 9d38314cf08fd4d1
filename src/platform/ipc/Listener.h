// NSXPCListener on a Unix-domain socket: the service side.
//
//   auto listener = Listener::initWithMachServiceName("com.korvane.LUMOServiceController");
//   listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
//     c->setExportedInterface(...); c->setExportedObject(...);
//     c->setRemoteObjectInterface(...);   // to call the peer back
//     c->resume();
//     return true;                        // false: the connection is invalidated
//   });
//   if (!listener->resume()) ...;         // binds; false when it cannot
//
// The socket file is made connectable by every local user (0666): the
// callers are unprivileged hosts, and peers are judged by their audit
// token, not by the path. A stale socket file left by a dead listener is
// replaced; a path that is not a socket, or a socket someone still listens
// on, makes resume() fail. The directory is created (0755) when missing; an
// existing one, and every directory above it, must belong to this process's
// user (or root) and be writable by nobody else, or resume() fails.
//
// Accepted connections carry the peer's audit token and have no service
// name. The delegate runs on the listener's accept thread, one connection
// at a time. Archives are checked with the same rules as on the client side.
//
// Destroying the listener invalidates it. Do not drop the last reference
// from inside the delegate.
//
// Thread safety: setDelegate before resume(); resume and invalidate from any
// thread. The delegate is held under `mutex_` (Listener.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Result.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/UnixSocketAddress.h"

namespace korv::ipc {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>&)>;

  // The socket of `name` in the socket directory (Connection.h); nullptr
  // when the name gives no valid path.
  static std::shared_ptr<Listener> initWithMachServiceName(const std::string& name);
  static std::shared_ptr<Listener> initWithSocketPath(const std::string& path);
  ~Listener();

  void setDelegate(Delegate delegate);
  // Binds and listens, then accepts on a thread of its own. False (logged)
  // when the socket cannot be set up.
  bool resume();
  // Stops accepting and removes the socket file. Accepted connections stay
  // open. Idempotent.
  void invalidate();
  const std::string& socketPath() const { return path_; }

 private:
  explicit Listener(std::string path);
  // The steps of resume(), under Private::mutex; each fails with the reason.
  Result<void> prepareDirectory() const;
  Result<void> removeStaleSocket(const UnixSocketAddress& address) const;
  // The listening socket.
  Result<foundation::FileHandle> bindAndListen(const UnixSocketAddress& address) const;
  // The accept thread: serves each peer until the listener is invalidated.
  void acceptLoop(int fd);
  // Hands one accepted socket to the delegate; false when the listener has
  // been invalidated meanwhile.
  bool serve(foundation::FileHandle client);
  struct Private;
  const std::string path_;
  std::unique_ptr<Private> p_;
};

}  // namespace korv::ipc
