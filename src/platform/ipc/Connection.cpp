// Construction, accessors and the life cycle of a connection (Connection.h).
// Sending and receiving messages: ConnectionMessages.cpp.
#include "platform/ipc/Connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "korv/BuildSettings.h"
#include "platform/foundation/FileHandle.h"
#include "platform/ipc/ConnectionPrivate.h"
#include "platform/ipc/PeerCredentials.h"
#include "platform/ipc/UnixSocketAddress.h"
#include "platform/ipc/XPCError.h"
#include "platform/ipc/XPCLog.h"
#include "platform/security/GroupPrivilege.h"
#include "platform/security/TrustedEnvironment.h"

namespace korv::ipc {

// ---------------------------------------------------------------------------
// Construction and accessors

Connection::Connection(std::optional<std::string> serviceName, std::string socketPath)
    : serviceName_(std::move(serviceName)),
      socketPath_(std::move(socketPath)),
      queue_(DeliveryQueue::make("xpc." + (serviceName_ ? *serviceName_ : "peer"))),
      p_(std::make_unique<Private>()) {}

// The frame channel closes the socket.
Connection::~Connection() = default;

std::optional<std::string> Connection::socketPathForServiceName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  // Ignored by a set-user-id or set-group-id host (TrustedEnvironment.h).
  const std::string dir = security::trustedEnvironmentValue(build::kServiceSocketDirEnv)
                              .value_or(build::kServiceSocketDir);
  std::string path = dir + "/" + name;
  if (!unixSocketAddress(path)) return std::nullopt;
  return path;
}

std::shared_ptr<Connection> Connection::initWithMachServiceName(const std::string& name,
                                                                uint64_t options) {
  auto path = socketPathForServiceName(name);
  // An invalid name still yields a connection: it fails at resume, through
  // the handlers, as a lookup failure does.
  return initWithSocketPath(path.value_or(""), name, options);
}

std::shared_ptr<Connection> Connection::initWithSocketPath(const std::string& path,
                                                           const std::string& serviceName,
                                                           uint64_t options) {
  auto c = std::shared_ptr<Connection>(new Connection(serviceName, path));
  c->privileged_ = (options & kPrivileged) != 0;
  return c;
}

std::shared_ptr<Connection> Connection::fromAcceptedSocket(foundation::FileHandle fd,
                                                           security::AuditToken token) {
  auto c = std::shared_ptr<Connection>(new Connection(std::nullopt, ""));
  // Nobody else sees the connection yet; the lock is taken as resume()
  // takes it for the same two fields.
  foundation::MutexLock lock(c->p_->mutex);
  c->p_->channel.adopt(std::move(fd));
  c->p_->token = token;
  return c;
}

void Connection::setRemoteObjectInterface(std::shared_ptr<Interface> interface) {
  foundation::MutexLock lock(p_->mutex);
  p_->remoteInterface = std::move(interface);
}
std::shared_ptr<Interface> Connection::remoteObjectInterface() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->remoteInterface;
}
void Connection::setExportedInterface(std::shared_ptr<Interface> interface) {
  foundation::MutexLock lock(p_->mutex);
  p_->exportedInterface = std::move(interface);
}
std::shared_ptr<Interface> Connection::exportedInterface() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->exportedInterface;
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  foundation::MutexLock lock(p_->mutex);
  p_->exported = std::move(object);
}
std::shared_ptr<ExportedObject> Connection::exportedObject() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->exported;
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
  foundation::MutexLock lock(p_->mutex);
  p_->interruption = std::move(handler);
}
std::function<void()> Connection::interruptionHandler() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->interruption;
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
  foundation::MutexLock lock(p_->mutex);
  p_->invalidation = std::move(handler);
}
std::function<void()> Connection::invalidationHandler() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->invalidation;
}

security::AuditToken Connection::auditToken() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->token;
}
pid_t Connection::processIdentifier() const {
  return auditToken().pid();
}
uid_t Connection::effectiveUserIdentifier() const {
  return auditToken().euid();
}
gid_t Connection::effectiveGroupIdentifier() const {
  return auditToken().egid();
}

bool Connection::respondsToSelector(const std::string& selectorName) const {
  static const char* const kSelectors[] = {"auditToken",
                                           "processIdentifier",
                                           "effectiveUserIdentifier",
                                           "effectiveGroupIdentifier",
                                           "serviceName",
                                           "resume",
                                           "invalidate",
                                           "remoteObjectProxy",
                                           "remoteObjectProxyWithErrorHandler:",
                                           "exportedInterface",
                                           "exportedObject",
                                           "remoteObjectInterface"};
  for (const char* s : kSelectors) {
    if (selectorName == s) return true;
  }
  return false;
}

bool Connection::isValid() const {
  foundation::MutexLock lock(p_->mutex);
  return p_->state == State::Created || p_->state == State::Open;
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxy() {
  return std::make_shared<RemoteProxy>(weak_from_this(), ErrorHandler{});
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
  return std::make_shared<RemoteProxy>(weak_from_this(), std::move(handler));
}

// ---------------------------------------------------------------------------
// Life cycle

void Connection::resume() {
  {
    foundation::MutexLock lock(p_->mutex);
    if (p_->resumed || p_->state != State::Created) return;
    p_->resumed = true;
  }
  auto self = shared_from_this();
  if (p_->channel.fd() < 0) {
    // A client connection: connect now.
    security::AuditToken token;
    auto fd = connectToService(token);
    if (!fd) {
      failToConnect(fd.error());
      return;
    }
    foundation::MutexLock lock(p_->mutex);
    // invalidate() may have ended the connection while it connected: the
    // socket is closed here, never handed to the channel it shut down.
    if (p_->state != State::Created) return;
    p_->channel.adopt(std::move(*fd));
    p_->token = token;
  }
  {
    foundation::MutexLock lock(p_->mutex);
    if (p_->state != State::Created) return;  // nothing leaves Invalid
    p_->state = State::Open;
  }
  auto started =
      p_->channel.start(std::make_shared<Reader>(self), queue_, maximumFrameSize_, readAccount_);
  if (!started) {
    log(LogLevel::Error, "XPC: connection cannot be read: " + started.error());
    end(State::Invalid, kNSXPCConnectionInvalid, started.error());
  }
}

Result<foundation::FileHandle> Connection::connectToService(security::AuditToken& token) const {
  if (socketPath_.empty()) return Failure{"no valid socket path for the service name"};
  // A privileged service's socket is checked before anything connects to
  // it, and the connection goes through the descriptor the check holds, so
  // the socket connected to is the socket checked: the kernel resolves
  // "/proc/self/fd/<n>" to that open file, never to the path text again.
  std::string target = socketPath_;
  std::optional<security::ControlledPath> checked;
  if (privileged_) {
    auto opened = openPrivilegedSocket(socketPath_);
    if (!opened) {
      // Nothing there at all reads as a failed lookup, as for any service.
      struct stat st {};
      if (::lstat(socketPath_.c_str(), &st) != 0 && errno == ENOENT)
        return Failure{"failed at lookup with error " + std::to_string(ENOENT) + " - " +
                       std::strerror(ENOENT)};
      return Failure{"not a privileged service: " + opened.error()};
    }
    checked = std::move(*opened);
    target = checked->descriptorPath();
  }
  const auto address = unixSocketAddress(target);
  if (!address) return Failure{address.error()};
  foundation::FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Failure{std::string("socket: ") + std::strerror(errno)};
  const int fd = socket.get();
  auto refuse = [](std::string why) { return Failure{std::move(why)}; };
  // The kernel records the caller's credentials at connect(): a privileged
  // service sees the host's set-group-id group, held by this thread for this
  // call only.
  int connectError = 0;
  {
    std::optional<security::RaisedGroup> group;
    if (privileged_) group.emplace();
    if (::connect(fd, address->get(), address->length) != 0) connectError = errno;
  }
  if (connectError != 0)
    return refuse("failed at lookup with error " + std::to_string(connectError) + " - " +
                  std::strerror(connectError));
  const auto peer = auditTokenForSocket(fd);
  if (!peer) return refuse("peer credentials unavailable: " + peer.error());
  if (privileged_) {
    // The privileged namespace holds root's services only.
    if (auto privileged = isPrivilegedListener(*peer); !privileged)
      return refuse("not a privileged service: " + privileged.error());
  }
  token = *peer;
  return socket;
}

void Connection::failToConnect(const std::string& failure) {
  log(LogLevel::Error, "XPC: connection to service " + describeName(serviceName_) + " at " +
                           socketPath_ + " failed: " + failure);
  foundation::MutexLock lock(p_->mutex);
  p_->state = State::Invalid;
  queue_->async([self = shared_from_this()] {
    auto handler = self->invalidationHandler();
    if (handler) handler();
    foundation::MutexLock handlersLock(self->p_->mutex);
    self->p_->interruption = nullptr;
    self->p_->invalidation = nullptr;
    self->p_->exported = nullptr;
  });
}

void Connection::invalidate() {
  end(State::Invalid, kNSXPCConnectionInvalid, "");
}

void Connection::end(State state, int code, const std::string& detail) {
  std::map<uint64_t, Pending> pending;
  {
    foundation::MutexLock lock(p_->mutex);
    // Interrupted may still become Invalid (invalidate() after an
    // interruption runs the invalidation handler); nothing leaves Invalid.
    if (p_->state == State::Invalid || p_->state == state) return;
    p_->state = state;
    pending.swap(p_->pending);
  }
  p_->channel.shutdown();  // wakes the reader and any blocked writer
  auto self = shared_from_this();
  const auto error = makeConnectionError(code, describeName(serviceName_), detail);
  queue_->async([self, state, pending = std::move(pending), error]() mutable {
    for (auto& [number, entry] : pending) {
      if (entry.errorHandler) entry.errorHandler(error);
    }
    auto handler =
        state == State::Interrupted ? self->interruptionHandler() : self->invalidationHandler();
    if (handler) handler();
    // An ended connection lets go of what its users gave it, so that cycles
    // through handlers or the exported object do not outlive it.
    foundation::MutexLock lock(self->p_->mutex);
    self->p_->interruption = nullptr;
    self->p_->exported = nullptr;
    if (state == State::Invalid) self->p_->invalidation = nullptr;
  });
}

}  // namespace korv::ipc
