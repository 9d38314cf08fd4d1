/*
 * Carries selector-based messages, their replies and refusals between two ends of a Unix stream
 * socket, one keyed archive to a frame. An outgoing message is checked against the remote
 * interface, entered in the pending table if it wants a reply, and written on the caller's thread.
 * Incoming frames pass from the read loop to the connection's queue, where they are decoded and
 * turned into a call on the exported object or into the answer to a pending entry. Interfaces,
 * handlers and the exported object belong in place before resume(), because frames can arrive as
 * soon as reading starts, and sending fails until then. Once the connection is open, its end goes
 * through one function, which fails the pending messages before it runs the user's handler.
 */
#include "platform/xpc/Connection.h"

#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "korv/BuildSettings.h"
#include "platform/xpc/FrameIO.h"
#include "platform/xpc/KeyedArchive.h"
#include "platform/xpc/PeerCredentials.h"
#include "platform/xpc/XPCError.h"
#include "platform/xpc/XPCLog.h"

namespace korv::xpc {

namespace {

// Envelope kinds ("kind" in "$top").
constexpr int64_t kKindInvocation = 1;
constexpr int64_t kKindReply = 2;
// A refusal carries no arguments. It answers a message whose selector the receiver does not
// export, and it leaves the connection open.
constexpr int64_t kKindRefusal = 3;

// No selector of these protocols takes more than two arguments; a bound
// keeps a hostile "argumentCount" from driving the decoder.
constexpr int64_t kMaxArguments = 16;

// Not an owning pointer: it is set only while an exported object is being invoked on this thread,
// and the queued task holds the connection for that time.
thread_local Connection* tCurrentConnection = nullptr;

std::string describeName(const std::optional<std::string>& name) {
  return name ? *name : "";
}

}  // namespace

// What is needed to finish a message that waits for its answer. The selector is kept so that an
// answer naming another selector can be rejected, and whoever takes the entry out of the table has
// to call one of the handlers.
struct Connection::Pending {
  std::string selector;
  ReplyHandler reply;
  ErrorHandler errorHandler;
};

// State shared by callers, the queue and the read loop. The two mutexes are separate so that a
// writer blocked on a full socket does not hold up the accessors or end(), whose shutdown is what
// wakes that writer.
struct Connection::Private {
  mutable std::mutex mutex;  // guards every field up to writeMutex
  State state = State::Created;
  // Distinct from state, which stays Created while resume() is connecting; without this flag a
  // second resume() in that time would connect again.
  bool resumed = false;
  std::shared_ptr<Interface> remoteInterface;
  std::shared_ptr<Interface> exportedInterface;
  std::shared_ptr<ExportedObject> exported;
  std::function<void()> interruption;
  std::function<void()> invalidation;
  // For a client connection this holds the peer's credentials only after resume() has connected;
  // an accepted connection receives them at creation.
  platform::AuditToken token;
  std::map<uint64_t, Pending> pending;
  // Starts at 1 because 0 in an envelope means that no reply is expected.
  uint64_t nextReply = 1;
  int fd = -1;  // set once before the reader starts; closed by ~Connection

  std::mutex writeMutex;  // one frame at a time on the socket
};

// The connection's side of the read loop: holds the connection while its
// socket is read (a resumed connection keeps itself alive until it ends).
struct Connection::Reader final : FrameSink {
  explicit Reader(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  void frameArrived(void* ticket, FrameBuffer frame) override {
    connection->frameArrived(ticket, std::move(frame));
  }
  void readEnded(const std::string& why, bool refused) override {
    connection->readEnded(why, refused);
  }
  // This strong reference also keeps the descriptor open while the loop reads it, since only the
  // connection's destructor closes an adopted descriptor.
  std::shared_ptr<Connection> connection;
};

// ---------------------------------------------------------------------------
// Construction and accessors

Connection::Connection(std::optional<std::string> serviceName, std::string socketPath)
    : serviceName_(std::move(serviceName)),
      socketPath_(std::move(socketPath)),
      queue_(DeliveryQueue::make("xpc." + (serviceName_ ? *serviceName_ : "peer"))),
      p_(std::make_unique<Private>()) {}

// The descriptor is closed here and not in end(), which only shuts it down. Closing it earlier
// would let the system reuse the number while a writer or the read loop still held it.
Connection::~Connection() {
  if (p_->fd >= 0) ::close(p_->fd);
}

// Maps a service name to a socket directly inside the service directory. Names with a slash and
// the names "." and ".." are rejected because they would lead elsewhere, and a NUL because it
// would cut the path short when it is used as a C string.
std::optional<std::string> Connection::socketPathForServiceName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  const char* env = std::getenv(build::kServiceSocketDirEnv);
  // A variable that is set but empty counts as unset, so the built-in directory is used.
  std::string dir = (env && *env) ? env : build::kServiceSocketDir;
  std::string path = dir + "/" + name;
  // Room must remain for the terminating NUL. On Linux sun_path has 108 bytes, so a path of 107
  // characters passes and one of 108 gives nullopt.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

std::shared_ptr<Connection> Connection::initWithMachServiceName(const std::string& name,
                                                                uint64_t options) {
  auto path = socketPathForServiceName(name);
  // An invalid name still yields a connection: it fails at resume, through
  // the handlers, as a lookup failure does.
  auto c = std::shared_ptr<Connection>(new Connection(name, path.value_or("")));
  // Only recorded here; resume() acts on it after connecting, when the peer's credentials can be
  // checked.
  c->privileged_ = (options & kPrivileged) != 0;
  return c;
}

std::shared_ptr<Connection> Connection::initWithSocketPath(const std::string& path,
                                                           const std::string& serviceName) {
  // The service name is present even if the string is empty, so this connection is treated as a
  // client: the loss of its peer interrupts it rather than invalidating it.
  return std::shared_ptr<Connection>(new Connection(serviceName, path));
}

// Takes ownership of the descriptor. The absent service name marks the accepting side, for which
// the peer's departure is final, and the descriptor already in place makes resume() skip
// connecting.
std::shared_ptr<Connection> Connection::fromAcceptedSocket(int fd, platform::AuditToken token) {
  auto c = std::shared_ptr<Connection>(new Connection(std::nullopt, ""));
  c->p_->fd = fd;
  c->p_->token = token;
  return c;
}

void Connection::setRemoteObjectInterface(std::shared_ptr<Interface> interface) {
  std::lock_guard lock(p_->mutex);
  p_->remoteInterface = std::move(interface);
}
std::shared_ptr<Interface> Connection::remoteObjectInterface() const {
  std::lock_guard lock(p_->mutex);
  return p_->remoteInterface;
}
void Connection::setExportedInterface(std::shared_ptr<Interface> interface) {
  std::lock_guard lock(p_->mutex);
  p_->exportedInterface = std::move(interface);
}
std::shared_ptr<Interface> Connection::exportedInterface() const {
  std::lock_guard lock(p_->mutex);
  return p_->exportedInterface;
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::lock_guard lock(p_->mutex);
  p_->exported = std::move(object);
}
std::shared_ptr<ExportedObject> Connection::exportedObject() const {
  std::lock_guard lock(p_->mutex);
  return p_->exported;
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(p_->mutex);
  p_->interruption = std::move(handler);
}
std::function<void()> Connection::interruptionHandler() const {
  // Handlers are returned by copy so that they run without the mutex held; a handler may therefore
  // call back into the connection without deadlocking.
  std::lock_guard lock(p_->mutex);
  return p_->interruption;
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(p_->mutex);
  p_->invalidation = std::move(handler);
}
std::function<void()> Connection::invalidationHandler() const {
  std::lock_guard lock(p_->mutex);
  return p_->invalidation;
}

platform::AuditToken Connection::auditToken() const {
  std::lock_guard lock(p_->mutex);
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

// Compares whole names, including the trailing colon of selectors that take an argument:
// "remoteObjectProxyWithErrorHandler:" matches, while the same text without the colon does not.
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
  std::lock_guard lock(p_->mutex);
  // A connection that has not been resumed counts as valid, although send() still fails on it. An
  // interrupted one does not.
  return p_->state == State::Created || p_->state == State::Open;
}

// Gives a result only on the thread where an exported object is being invoked, and null elsewhere,
// including in reply and error handlers run as their own queue tasks.
std::shared_ptr<Connection> Connection::currentConnection() {
  return tCurrentConnection ? tCurrentConnection->shared_from_this() : nullptr;
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxy() {
  // The proxy gets a weak reference, so holding a proxy does not by itself keep the connection
  // alive.
  return std::make_shared<RemoteProxy>(weak_from_this(), ErrorHandler{});
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
  return std::make_shared<RemoteProxy>(weak_from_this(), std::move(handler));
}

// ---------------------------------------------------------------------------
// Life cycle

void Connection::resume() {
  {
    std::lock_guard lock(p_->mutex);
    // The state test covers invalidate() before resume(): the connection is then already Invalid
    // and must not connect.
    if (p_->resumed || p_->state != State::Created) return;
    p_->resumed = true;
  }
  auto self = shared_from_this();
  if (p_->fd < 0) {
    // A client connection: connect now.
    std::string failure;
    int fd = -1;
    if (socketPath_.empty()) {
      failure = "no valid socket path for the service name";
    } else if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
      failure = "socket path too long for a socket address";
    } else {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The extra byte copies the terminating NUL; the length check above guarantees that it fits.
      std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
      if (fd < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
      } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        failure =
            "failed at lookup with error " + std::to_string(errno) + " - " + std::strerror(errno);
      }
    }
    std::optional<platform::AuditToken> token;
    if (failure.empty()) {
      std::string why;
      // The credentials are read from the connected socket, so they describe the process actually
      // reached. The privileged check below depends on them and therefore cannot come before the
      // connect.
      token = auditTokenForSocket(fd, &why);
      if (!token) failure = "peer credentials unavailable: " + why;
      // The privileged namespace holds root's services only.
      if (token && privileged_ && !isPrivilegedEndpoint(socketPath_, *token, &why))
        failure = "not a privileged service: " + why;
    }
    if (!failure.empty()) {
      // The descriptor is still local at this point and not yet stored in the connection, so the
      // destructor would not close it.
      if (fd >= 0) ::close(fd);
      log(LogLevel::Error, "XPC: connection to service " + describeName(serviceName_) + " at " +
                               socketPath_ + " failed: " + failure);
      std::lock_guard lock(p_->mutex);
      p_->state = State::Invalid;
      auto selfForTask = self;
      // No pending messages need failing here, because send() registers none before the state is
      // Open. The handler is looked up when the task runs, so one installed after resume() returns
      // can still be called if it is set before then.
      queue_->async([selfForTask] {
        auto handler = selfForTask->invalidationHandler();
        if (handler) handler();
        std::lock_guard lock(selfForTask->p_->mutex);
        selfForTask->p_->interruption = nullptr;
        selfForTask->p_->invalidation = nullptr;
        selfForTask->p_->exported = nullptr;
      });
      return;
    }
    std::lock_guard lock(p_->mutex);
    p_->fd = fd;
    p_->token = *token;
  }
  {
    // The state becomes Open before the read loop learns of the socket. A frame may arrive at
    // once, and sendReply() drops answers while the state is anything but Open.
    std::lock_guard lock(p_->mutex);
    p_->state = State::Open;
  }
  std::string why;
  if (!ReadLoop::instance().add(p_->fd, std::make_shared<Reader>(self), &why)) {
    log(LogLevel::Error, "XPC: connection cannot be read: " + why);
    end(State::Invalid, kNSXPCConnectionInvalid, why);
  }
}

void Connection::invalidate() {
  end(State::Invalid, kNSXPCConnectionInvalid, "");
}

// Ends the connection once per state. The pending table is swapped out under the mutex, so each
// entry in it is failed here and cannot also be answered by a late reply. The handlers run later
// on the queue, which lets this be called from any thread, including the read loop's.
void Connection::end(State state, int code, const std::string& detail) {
  std::map<uint64_t, Pending> pending;
  {
    std::lock_guard lock(p_->mutex);
    // Interrupted may still become Invalid (invalidate() after an
    // interruption runs the invalidation handler); nothing leaves Invalid.
    if (p_->state == State::Invalid || p_->state == state) return;
    p_->state = state;
    pending.swap(p_->pending);
  }
  if (p_->fd >= 0) ::shutdown(p_->fd, SHUT_RDWR);  // wakes the reader and any blocked writer
  auto self = shared_from_this();
  const auto error = makeConnectionError(code, describeName(serviceName_), detail);
  // The task holds the connection until the handlers have run, even if the read loop and the users
  // let go of it meanwhile.
  queue_->async([self, state, pending = std::move(pending), error]() mutable {
    for (auto& [number, entry] : pending) {
      if (entry.errorHandler) entry.errorHandler(error);
    }
    auto handler =
        state == State::Interrupted ? self->interruptionHandler() : self->invalidationHandler();
    if (handler) handler();
    // An ended connection lets go of what its users gave it, so that cycles
    // through handlers or the exported object do not outlive it.
    std::lock_guard lock(self->p_->mutex);
    self->p_->interruption = nullptr;
    self->p_->exported = nullptr;
    // After an interruption the invalidation handler is kept, because a later invalidate() still
    // has to run it.
    if (state == State::Invalid) self->p_->invalidation = nullptr;
  });
}

// ---------------------------------------------------------------------------
// Sending

namespace {

// Builds the envelope that handleFrame() reads back, so the key names must agree in both places.
// Two arguments, for example, give an argumentCount of 2 and the keys "arg0" and "arg1". Returns
// nullopt with the reason in error if archiving fails.
std::optional<std::vector<uint8_t>> encodeEnvelope(int64_t kind, const std::string& selector,
                                                   uint64_t replyNumber, const Arguments& args,
                                                   std::string* error) {
  KeyedArchiver archiver;
  archiver.encodeInt64(kind, "kind");
  archiver.encodeObject(fnd::Value(selector), "selector");
  archiver.encodeInt64(static_cast<int64_t>(replyNumber), "replyNumber");
  archiver.encodeInt64(static_cast<int64_t>(args.size()), "argumentCount");
  for (size_t i = 0; i < args.size(); ++i)
    archiver.encodeObject(args[i], "arg" + std::to_string(i));
  return archiver.finishEncoding(error);
}

}  // namespace

// Writes one frame; false when the socket is gone or the peer stopped reading.
static bool writeFrame(std::mutex& writeMutex, int fd, const std::vector<uint8_t>& body) {
  // Held for the whole frame, since bytes of two frames mixed on the stream would leave the peer
  // unable to find the frame boundaries.
  std::lock_guard lock(writeMutex);
  return writeFrame(fd, body.data(), body.size());
}

// Reports failures through the error handler and not to the caller. The state, interface and table
// are handled under the mutex, but archiving and writing happen outside it, so the connection can
// end in between; takePending below settles who then reports the failure.
void Connection::send(const std::string& selector, Arguments arguments, ReplyHandler reply,
                      ErrorHandler errorHandler) {
  auto self = shared_from_this();
  const std::string name = describeName(serviceName_);
  // Posts the error handler to the queue instead of calling it, because some callers of this
  // lambda hold the mutex, which a handler would need if it used the connection. Without an error
  // handler the failure is only logged.
  auto fail = [&](int code, const std::string& detail) {
    log(LogLevel::Error, "XPC: message " + selector + " to " + (name.empty() ? "peer" : name) +
                             " not delivered: " + detail);
    if (!errorHandler) return;
    auto error = makeConnectionError(code, name, detail);
    queue_->async([errorHandler, error] { errorHandler(error); });
  };

  uint64_t replyNumber = 0;
  int fd;
  {
    std::lock_guard lock(p_->mutex);
    if (p_->state != State::Open) {
      const bool interrupted = p_->state == State::Interrupted;
      fail(interrupted ? kNSXPCConnectionInterrupted : kNSXPCConnectionInvalid,
           p_->state == State::Created ? "the connection was not resumed"
                                       : "the connection has ended");
      return;
    }
    const MethodDescription* method =
        p_->remoteInterface ? p_->remoteInterface->method(selector) : nullptr;
    if (!method) {
      fail(kNSXPCConnectionReplyInvalid, "the selector is not in the remote interface");
      return;
    }
    // A reply handler must be given exactly when the method declares a reply; the receiving end
    // applies the same rule to the reply number.
    if (method->argumentClasses.size() != arguments.size() ||
        method->hasReply != static_cast<bool>(reply)) {
      fail(kNSXPCConnectionReplyInvalid, "the arguments do not match the method");
      return;
    }
    if (reply) {
      // The entry is made before the frame is written, as the peer may answer before the write
      // returns. The first message with a reply gets number 1; a one-way message stays at 0 and
      // uses up no number, so the next with a reply gets 2.
      replyNumber = p_->nextReply++;
      p_->pending.emplace(replyNumber, Pending{selector, std::move(reply), errorHandler});
    }
    fd = p_->fd;
  }

  // Removing the entry under the mutex decides who reports a failure: if end() has already swapped
  // the table out, this returns false and the error handler is not called a second time.
  auto takePending = [&] {
    std::lock_guard lock(p_->mutex);
    auto it = p_->pending.find(replyNumber);
    if (it == p_->pending.end()) return false;  // the connection's end has answered it
    p_->pending.erase(it);
    return true;
  };

  std::string why;
  auto body = encodeEnvelope(kKindInvocation, selector, replyNumber, arguments, &why);
  if (!body) {
    if (replyNumber == 0 || takePending())
      fail(kNSXPCConnectionReplyInvalid, "cannot archive the arguments: " + why);
    return;
  }
  if (!writeFrame(p_->writeMutex, fd, *body)) {
    // Saved at once, because the locking and logging that follow may change errno.
    const int err = errno;
    if (replyNumber == 0 || takePending()) {
      fail(serviceName_ ? kNSXPCConnectionInterrupted : kNSXPCConnectionInvalid,
           std::string("write failed: ") + std::strerror(err));
    }
    ::shutdown(fd, SHUT_RDWR);  // the reader sees the end and tells the handlers
  }
}

// ---------------------------------------------------------------------------
// Receiving

void Connection::sendReply(int64_t kind, uint64_t replyNumber, const std::string& selector,
                           const Arguments& arguments) {
  int fd;
  {
    std::lock_guard lock(p_->mutex);
    if (p_->state != State::Open) return;  // the peer can no longer be answered
    fd = p_->fd;
  }
  std::string why;
  auto body = encodeEnvelope(kind, selector, replyNumber, arguments, &why);
  if (!body) {
    log(LogLevel::Error, "XPC: reply to " + selector + " not sent: cannot archive it: " + why);
    return;
  }
  // After a failed write the stream may stop in the middle of a frame, so nothing more can
  // usefully follow it; the shutdown lets the reader end the connection.
  if (!writeFrame(p_->writeMutex, fd, *body)) ::shutdown(fd, SHUT_RDWR);
}

void Connection::frameArrived(void* ticket, FrameBuffer frame) {
  auto self = shared_from_this();
  // The shared pointer lets the queued task be copied without copying the bytes, and lets the task
  // release them before the read loop continues.
  auto held = std::make_shared<FrameBuffer>(std::move(frame));
  queue_->async([self, ticket, held] {
    std::string why;
    bool accepted = false;
    // Whatever the frame does to the decoder, only this connection ends.
    try {
      // Only decoding is covered by this try block. The exported object and the reply handlers run
      // as later tasks, so an exception from them does not end the connection as a bad frame does.
      accepted = self->handleFrame(held->data(), held->size(), why);
    } catch (const std::bad_alloc&) {
      why = "no memory to decode a frame of " + std::to_string(held->size()) + " bytes";
    } catch (const std::exception& e) {
      why = std::string("decoding failed: ") + e.what();
    } catch (...) {
      why = "decoding failed";
    }
    *held = FrameBuffer();  // the frame's memory goes before the next is read
    if (!accepted) self->refuse(why);
    // Always: after a refusal the socket is shut down, and the read loop
    // then sees its end and lets go of the connection.
    ReadLoop::instance().resume(ticket);
  });
}

void Connection::refuse(const std::string& why) {
  const std::string name = describeName(serviceName_);
  log(LogLevel::Error, "XPC: message from " + (name.empty() ? std::string("peer") : name) +
                           " refused, ending the connection: " + why);
  end(State::Invalid, kNSXPCConnectionInvalid, why);
}

// Decides what the end of reading means. A broken limit is refused like a bad message, a client
// connection is interrupted, and an accepted one becomes invalid. After a local invalidate() the
// reader also sees an end, but end() ignores it because the state is already Invalid.
void Connection::readEnded(const std::string& why, bool refused) {
  if (refused) {
    refuse(why);
  } else if (serviceName_) {
    end(State::Interrupted, kNSXPCConnectionInterrupted, why);
  } else {
    end(State::Invalid, kNSXPCConnectionInvalid, why);
  }
}

// Handles one frame on the queue. False, with the reason in why, makes frameArrived() end the
// connection, so it is kept for peers that break the protocol; a request for something not offered
// returns true.
bool Connection::handleFrame(const uint8_t* frame, size_t size, std::string& why) {
  auto archive = KeyedUnarchiver::open(frame, size, &why);
  if (!archive) return false;
  const int64_t kind = archive->decodeInt64ForKey("kind");
  const auto selector = archive->decodeStringForKey("selector");
  const int64_t replyValue = archive->decodeInt64ForKey("replyNumber");
  const int64_t argc = archive->decodeInt64ForKey("argumentCount");
  // The sign checks come before the casts to unsigned types, where a negative value would turn
  // into a huge one.
  if (!selector || replyValue < 0 || argc < 0 || argc > kMaxArguments) {
    why = "malformed message envelope";
    return false;
  }
  const uint64_t replyNumber = static_cast<uint64_t>(replyValue);

  // Decodes the arguments against the classes of `interface` for `selector`.
  auto decodeArguments = [&](const Interface& interface, bool ofReply, Arguments& out) {
    const MethodDescription* method = interface.method(*selector);
    const size_t expected =
        method ? (ofReply ? method->replyClasses.size() : method->argumentClasses.size()) : 0;
    // The count must match this end's own interface before anything is decoded. With two reply
    // classes declared, an argumentCount of 1 is refused, and the match keeps the index below
    // within the declared list.
    if (!method || static_cast<size_t>(argc) != expected) {
      why = "arguments of " + *selector + " do not match the interface";
      return false;
    }
    for (int64_t i = 0; i < argc; ++i) {
      const ClassSet* classes = interface.classes(*selector, static_cast<size_t>(i), ofReply);
      out.push_back(archive->decodeObjectOfClasses(*classes, "arg" + std::to_string(i)));
      if (archive->failed()) {
        why =
            "argument " + std::to_string(i) + " of " + *selector + ": " + archive->failureReason();
        return false;
      }
    }
    return true;
  };

  auto self = shared_from_this();
  if (kind == kKindInvocation) {
    std::shared_ptr<Interface> interface;
    std::shared_ptr<ExportedObject> object;
    {
      // Copies both pointers so that the object and its interface stay alive through decoding and
      // the call, even if a setter or end() replaces them meanwhile.
      std::lock_guard lock(p_->mutex);
      interface = p_->exportedInterface;
      object = p_->exported;
    }
    const MethodDescription* method = interface ? interface->method(*selector) : nullptr;
    if (!method || !object) {
      // Not a broken peer: it asks for something this end does not offer.
      log(LogLevel::Error, "XPC: invocation of " + *selector + " refused: not exported");
      // With number 0 nobody waits at the other end, so the refusal is only logged.
      if (replyNumber != 0) sendReply(kKindRefusal, replyNumber, *selector, {});
      return true;
    }
    if (method->hasReply != (replyNumber != 0)) {
      why = "reply block of " + *selector + " does not match the interface";
      return false;
    }
    Invocation invocation{*selector, {}, self};
    if (!decodeArguments(*interface, false, invocation.arguments)) return false;
    ReplyHandler reply;
    if (replyNumber != 0) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      // The reply block may be kept long after the call. A weak reference stops it from keeping
      // the connection alive, and a reply made after the connection is gone is dropped.
      std::weak_ptr<Connection> weak = self;
      const size_t replyCount = method->replyClasses.size();
      reply = [weak, once, replyNumber, replyCount, selector = *selector](Arguments args) {
        if (once->exchange(true)) return;  // a reply block answers once
        if (args.size() != replyCount) {
          log(LogLevel::Error, "XPC: reply to " + selector + " not sent: it takes " +
                                   std::to_string(replyCount) + " arguments");
          return;
        }
        if (auto c = weak.lock()) c->sendReply(kKindReply, replyNumber, selector, args);
      };
    }
    // Queued before frameArrived() gives the reading turn back, so this call is in the queue ahead
    // of the next frame and invocations run in the order they arrived.
    queue_->async([self, object, invocation = std::move(invocation), reply = std::move(reply)] {
      // Cleared even when the object throws (the queue catches it).
      struct Current {
        explicit Current(Connection* c) { tCurrentConnection = c; }
        ~Current() { tCurrentConnection = nullptr; }
      } current(self.get());
      object->invoke(invocation, reply);
    });
    return true;
  }

  if (kind == kKindReply || kind == kKindRefusal) {
    Pending entry;
    std::shared_ptr<Interface> interface;
    {
      std::lock_guard lock(p_->mutex);
      auto it = p_->pending.find(replyNumber);
      // Number, table and selector must all agree. If message 3 was sent with one selector, an
      // answer numbered 3 that names another is refused and the entry stays, to be failed when the
      // connection ends.
      if (replyNumber == 0 || it == p_->pending.end() || it->second.selector != *selector) {
        why = "reply " + std::to_string(replyNumber) + " answers no outstanding message";
        return false;
      }
      // From here end() no longer sees this message, so the branches below take over calling its
      // reply or error handler.
      entry = std::move(it->second);
      p_->pending.erase(it);
      interface = p_->remoteInterface;
    }
    const std::string name = describeName(serviceName_);
    if (kind == kKindRefusal) {
      auto error = makeConnectionError(kNSXPCConnectionReplyInvalid, name,
                                       "the peer does not export " + *selector);
      // The connection stays usable after a refusal; only this one message fails.
      if (entry.errorHandler) queue_->async([h = entry.errorHandler, error] { h(error); });
      return true;
    }
    Arguments args;
    if (!interface || !decodeArguments(*interface, true, args)) {
      // The message is refused; its sender learns why before the end.
      auto error = makeConnectionError(kNSXPCConnectionReplyInvalid, name, why);
      // Queued before the function returns false, so the sender gets this specific error ahead of
      // the invalidation handler that end() queues afterwards.
      if (entry.errorHandler) queue_->async([h = entry.errorHandler, error] { h(error); });
      return false;
    }
    queue_->async(
        [h = std::move(entry.reply), args = std::move(args)]() mutable { h(std::move(args)); });
    return true;
  }

  why = "unknown message kind " + std::to_string(kind);
  return false;
}

}  // namespace korv::xpc
