#include "platform/ipc/Listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Mutex.h"
#include "platform/ipc/PeerCredentials.h"
#include "platform/ipc/UnixSocketAddress.h"
#include "platform/ipc/XPCLog.h"
#include "platform/security/PathControl.h"

namespace korv::ipc {

namespace {

// Pending connections the kernel may hold before accept; hosts connect one
// at a time per browser, so this is plenty.
constexpr int kBacklog = 64;

}  // namespace

struct Listener::Private {
  // The delegate, the state and the accept thread's handle.
  foundation::Mutex mutex;
  Delegate delegate KORV_GUARDED_BY(mutex);
  bool resumed KORV_GUARDED_BY(mutex) = false;
  bool invalidated KORV_GUARDED_BY(mutex) = false;
  foundation::FileHandle fd KORV_GUARDED_BY(mutex);
  std::thread acceptThread KORV_GUARDED_BY(mutex);
};

Listener::Listener(std::string path) : path_(std::move(path)), p_(std::make_unique<Private>()) {}

Listener::~Listener() {
  invalidate();
}

std::shared_ptr<Listener> Listener::initWithMachServiceName(const std::string& name) {
  auto path = Connection::socketPathForServiceName(name);
  if (!path) {
    log(LogLevel::Error, "XPC: no socket path for service name \"" + name + "\"");
    return nullptr;
  }
  return std::shared_ptr<Listener>(new Listener(*path));
}

std::shared_ptr<Listener> Listener::initWithSocketPath(const std::string& path) {
  return std::shared_ptr<Listener>(new Listener(path));
}

void Listener::setDelegate(Delegate delegate) {
  foundation::MutexLock lock(p_->mutex);
  p_->delegate = std::move(delegate);
}

bool Listener::resume() {
  foundation::MutexLock lock(p_->mutex);
  if (p_->resumed || p_->invalidated) return p_->resumed && !p_->invalidated;
  auto fail = [&](const std::string& why) {
    log(LogLevel::Error, "XPC: listener on " + path_ + " cannot start: " + why);
    return false;
  };
  const auto address = unixSocketAddress(path_);
  if (!address) return fail("invalid socket path");
  if (auto prepared = prepareDirectory(); !prepared) return fail(prepared.error());
  if (auto removed = removeStaleSocket(*address); !removed) return fail(removed.error());
  auto bound = bindAndListen(*address);
  if (!bound) return fail(bound.error());
  p_->fd = std::move(*bound);
  const int fd = p_->fd.get();
  p_->resumed = true;
  // The thread uses `this` without owning it: ~Listener invalidates and
  // joins it first.
  p_->acceptThread = std::thread([this, fd] { acceptLoop(fd); });
  return true;
}

// The directory must be ours alone: whoever else could write it could swap
// the socket for one of their own. It is made when missing (0755: every
// local user must reach the socket), and an existing one is taken only when
// it is already ours.
Result<void> Listener::prepareDirectory() const {
  const uid_t self = ::geteuid();
  const auto dir = std::filesystem::path(path_).parent_path();
  if (dir.empty()) {
    return Failure{"the socket path has no directory"};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Failure{"cannot read " + dir.string() + ": " + std::strerror(errno)};
    }
    auto parent = security::isPathControlledBy(dir.parent_path().string(),
                                               security::FileKind::Directory, self);
    if (!parent) return Failure{"cannot create the socket directory safely: " + parent.error()};
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Failure{"cannot create " + dir.string() + ": " + std::strerror(errno)};
    }
    // The umask may have taken bits that hosts need; the directory is ours
    // and its parent nobody else's, so the path still names it.
    if (::chmod(dir.c_str(), 0755) != 0) {
      return Failure{"cannot set the mode of " + dir.string() + ": " + std::strerror(errno)};
    }
  }
  auto own = security::isPathControlledBy(dir.string(), security::FileKind::Directory, self);
  if (!own) return Failure{"the socket directory is not ours alone: " + own.error()};
  return {};
}

// A socket file at the path is in use when someone still accepts on it, and
// is removed as stale otherwise; any other file stays and fails the start.
Result<void> Listener::removeStaleSocket(const UnixSocketAddress& address) const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) {
    return Failure{"the path exists and is not a socket"};
  }
  const foundation::FileHandle probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool inUse = probe && ::connect(probe.get(), address.get(), address.length) == 0;
  if (inUse) {
    return Failure{"another listener is active on the socket"};
  }
  if (::unlink(path_.c_str()) != 0) {
    return Failure{std::string("cannot remove the stale socket: ") + std::strerror(errno)};
  }
  return {};
}

Result<foundation::FileHandle> Listener::bindAndListen(const UnixSocketAddress& address) const {
  foundation::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return Failure{std::string("socket: ") + std::strerror(errno)};
  }
  if (::bind(fd.get(), address.get(), address.length) != 0) {
    return Failure{std::string("bind: ") + std::strerror(errno)};
  }
  // Unprivileged hosts must be able to connect to a root service; the peer
  // checks decide whom to trust. The path still names the socket just bound
  // (nobody else can write the directory), and it is checked to be one
  // before its mode is set, so no link is followed.
  struct stat st {};
  const bool isOurSocket =
      ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
  if (!isOurSocket || ::chmod(path_.c_str(), 0666) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    Failure failure{isOurSocket ? std::string("listen: ") + std::strerror(errno)
                                : std::string("the bound socket is not in place")};
    fd.reset();
    ::unlink(path_.c_str());
    return failure;
  }
  return fd;
}

void Listener::acceptLoop(int fd) {
  for (;;) {
    foundation::FileHandle client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      {
        foundation::MutexLock lock(p_->mutex);
        if (p_->invalidated) return;
      }
      // Out of descriptors or memory: back off briefly instead of
      // spinning; the connection waits in the backlog meanwhile.
      log(LogLevel::Error, std::string("XPC: accept failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!serve(std::move(client))) return;
  }
}

bool Listener::serve(foundation::FileHandle client) {
  auto token = auditTokenForSocket(client.get());
  if (!token) {
    log(LogLevel::Error, "XPC: connection refused: " + token.error());
    return true;
  }
  std::shared_ptr<Connection> connection;
  try {
    connection = Connection::fromAcceptedSocket(std::move(client), *token);
  } catch (const std::exception& e) {
    // No thread or memory left for its queue: this peer is refused (its
    // socket closed with the handle that owned it), the listener goes on.
    log(LogLevel::Error, std::string("XPC: connection refused: ") + e.what());
    return true;
  }
  Delegate delegate;
  {
    foundation::MutexLock lock(p_->mutex);
    if (p_->invalidated) {
      connection->invalidate();
      return false;
    }
    delegate = p_->delegate;
  }
  bool accepted = false;
  try {
    accepted = delegate && delegate(connection);
  } catch (const std::exception& e) {
    log(LogLevel::Error, std::string("XPC: connection refused: ") + e.what());
  }
  if (!accepted) connection->invalidate();
  return true;
}

void Listener::invalidate() {
  std::thread thread;
  {
    foundation::MutexLock lock(p_->mutex);
    if (p_->invalidated) return;
    p_->invalidated = true;
    if (p_->fd) {
      ::shutdown(p_->fd.get(), SHUT_RDWR);  // wakes accept()
      ::unlink(path_.c_str());
    }
    thread = std::move(p_->acceptThread);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // invalidated by its own delegate
    } else {
      thread.join();
    }
  }
  foundation::MutexLock lock(p_->mutex);
  p_->fd.reset();
}

}  // namespace korv::ipc
