// NSXPCConnection on a Unix-domain stream socket.
//
// A service name maps to the socket <dir>/<name>, where <dir> is
// $KORV_SERVICE_SOCKET_DIR when set and not empty, else the build setting
// korv::build::kServiceSocketDir ("/run/korvane"). The path grants nothing:
// the peer checks on the audit token are what make a connection safe.
//
// Messages are frames (FrameIO.h, read and written through the connection's
// FrameChannel.h): a 4-byte little-endian length, then a keyed archive
// (KeyedArchive.h) whose "$top" holds the envelope (Envelope.h):
//
//   "kind"         1 invocation, 2 reply, 3 refusal of an invocation
//   "selector"     UID -> the selector string
//   "replyNumber"  the number the reply will carry (0: no reply block)
//   "argumentCount", "arg0", "arg1", ...   UID -> each argument (0: nil)
//
// Each end checks what it decodes against its own interfaces: invocations
// against the exported interface, replies against the remote interface. A
// frame over kMaxArchiveSize, a malformed or hostile archive, a disallowed
// class, an unknown reply number or arguments that do not fit the method
// end the connection (logged): it is invalidated as if by invalidate().
// An invocation of a selector that is not exported (or with nothing
// exported) is refused with a kind-3 message; the sender's error handler
// gets NSXPCConnectionReplyInvalid.
//
// Life cycle:
//
//   created --resume()--> open --peer closes--> interrupted (client side:
//      |                   |                    interruption handler)
//      |                   |                  > invalidated (listener side:
//      |                   |                    invalidation handler)
//      |                   +--invalidate() / refused frame--> invalidated
//      +--resume() cannot connect--> invalidated (invalidation handler)
//
// An interrupted connection is not re-opened: every later message fails
// with NSXPCConnectionInterrupted; make a new connection instead. A resumed
// connection keeps itself alive until it is invalidated or interrupted, as
// the original does; after that it releases its handlers and exported
// object (breaking cycles through them).
//
// Errors reach the proxies' error handlers, never silence: nothing listening
// (NSXPCConnectionInvalid), the peer closing while replies are outstanding
// (NSXPCConnectionInterrupted on a client connection, NSXPCConnectionInvalid
// on a listener's), a reply outstanding at invalidate() (NSXPCConnectionInvalid).
//
// Reading is bounded as FrameIO.h describes: buffers grow with the bytes
// that arrive, a frame that stalls for kFrameReadTimeout ends the
// connection. So is writing (Outbox.h): what the socket does not take at
// once waits in the connection's outbox of at most kOutboxFrames frames or
// kOutboxBytes bytes; while it is full the peer is not read; a frame not
// taken whole within kWriteTimeout of its first byte ends the connection
// (logged "XPC: connection ... closed: ..."), as does a reply that finds
// the outbox full. A frame whose decoding throws (a failed allocation
// included) ends only its connection, with a log line.
//
// Threads: one read loop for all connections reads frames and decodes
// those of at most kLoopDecodeLimit bytes (FrameChannel.h); larger frames
// are decoded on the connection's serial queue (DeliveryQueue.h, a small
// pool shared by all connections). Replies, error handlers, incoming
// invocations and the interruption and invalidation handlers run on that
// queue, in order, each decoded message as one task: on a pool worker, or
// on the read thread that decoded it when the read loop can spare that
// thread (FrameIO.h). An open connection costs no thread of its own.
// A message is written on the sending thread (a reply on the thread that
// calls the reply block) as far as the socket takes it without blocking;
// the read loop writes the rest when the socket has room. No thread of the
// transport waits on a peer: a sender that is not one of them (a caller's
// own thread, a global queue) waits for room in a full outbox up to
// kWriteTimeout; a delivery or read thread does not, and its message fails
// (a reply: the connection ends). The setters and getters may be called from any
// thread (fields under Private::mutex); set the interfaces, exported object
// and handlers before resume().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"
#include "platform/ipc/DeliveryQueue.h"
#include "platform/ipc/FrameChannel.h"
#include "platform/ipc/FrameIO.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Invocation.h"
#include "platform/ipc/RemoteProxy.h"
#include "platform/security/AuditToken.h"

namespace korv::ipc {

class Listener;
class EnvelopeDecoder;
enum class EnvelopeKind : int64_t;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // NSXPCConnectionPrivileged: the service is system-wide, published by
  // root. With it, resume() refuses (as a failed lookup) a peer that was not
  // root when it listened, and a socket that root does not alone control
  // (PeerCredentials.h, isPrivilegedEndpoint).
  static constexpr uint64_t kPrivileged = 4096;

  // initWithMachServiceName:options: connects at resume().
  static std::shared_ptr<Connection> initWithMachServiceName(const std::string& name,
                                                             uint64_t options = 0);
  // A client connection to an explicit socket path (tests, benchmarks);
  // `serviceName` is what serviceName() and errors report; `options` as
  // for initWithMachServiceName.
  static std::shared_ptr<Connection> initWithSocketPath(const std::string& path,
                                                        const std::string& serviceName,
                                                        uint64_t options = 0);
  // A connection over a socket that is already connected (the listener's
  // accepted sockets; tests that play a process handed such a socket),
  // whose peer `token` names. It owns `fd`.
  static std::shared_ptr<Connection> fromAcceptedSocket(foundation::FileHandle fd,
                                                        security::AuditToken token);
  // <socket dir>/<name>; nullopt when the name is empty, ".", "..", holds a
  // '/' or makes a path too long for a socket address.
  static std::optional<std::string> socketPathForServiceName(const std::string& name);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setRemoteObjectInterface(std::shared_ptr<Interface> interface);
  std::shared_ptr<Interface> remoteObjectInterface() const;
  void setExportedInterface(std::shared_ptr<Interface> interface);
  std::shared_ptr<Interface> exportedInterface() const;
  // Held strongly, as NSXPCConnection holds its exported object.
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  std::shared_ptr<ExportedObject> exportedObject() const;
  void setInterruptionHandler(std::function<void()> handler);
  std::function<void()> interruptionHandler() const;
  void setInvalidationHandler(std::function<void()> handler);
  std::function<void()> invalidationHandler() const;

  // Starts the connection: a client connection connects (at once; failing
  // that it is invalidated); a listener's connection starts reading. A
  // second call does nothing.
  void resume();
  // The longest frame the peer may send, before resume() (a listener's
  // connection whose peer is not yet trusted); longer ends the connection
  // as refused. Default and most: kMaxArchiveSize.
  void setMaximumFrameSize(size_t bytes) { maximumFrameSize_ = bytes; }
  // The account the bytes in flight of a listener's connection are charged
  // to (shared with others of the same peer), before resume(); none by
  // default.
  void setReadAccount(std::shared_ptr<ReadAccount> account) { readAccount_ = std::move(account); }
  // Ends the connection: outstanding replies fail with
  // NSXPCConnectionInvalid, the invalidation handler runs once on the queue
  // (the handler as set when it runs), later messages fail. Idempotent; any
  // thread, including the connection's own queue.
  void invalidate();

  // A proxy without error handler: delivery failures are only logged.
  std::shared_ptr<RemoteProxy> remoteObjectProxy();
  std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(ErrorHandler handler);

  // The peer's audit token (SO_PEERCRED, start time as pid version; see
  // PeerCredentials.h). All zero until connected.
  security::AuditToken auditToken() const;
  pid_t processIdentifier() const;
  uid_t effectiveUserIdentifier() const;
  gid_t effectiveGroupIdentifier() const;
  // The service name of a client connection; nullopt on a listener's.
  const std::optional<std::string>& serviceName() const { return serviceName_; }
  // respondsToSelector: for the accessors above by their selector names
  // ("auditToken", "processIdentifier", "serviceName", ...).
  bool respondsToSelector(const std::string& selectorName) const;
  // True until the connection is invalidated or interrupted.
  bool isValid() const;

  DeliveryQueue& queue() { return *queue_; }

  // The connection whose exported object is running on this thread
  // (NSXPCConnection.currentConnection); nullptr elsewhere.
  static std::shared_ptr<Connection> currentConnection();

 private:
  friend class RemoteProxy;
  friend class Listener;
  struct Private;
  enum class State { Created, Open, Interrupted, Invalid };
  struct Pending;
  struct Reader;

  Connection(std::optional<std::string> serviceName, std::string socketPath);
  // Used by RemoteProxy::invoke.
  void send(const std::string& selector, Arguments arguments, ReplyHandler reply,
            ErrorHandler errorHandler);

  // A client connection's socket, connected and its peer checked (its token
  // in `token`); a failure when it cannot be.
  Result<foundation::FileHandle> connectToService(security::AuditToken& token) const;
  // A client connection that could not connect: logged and invalidated.
  void failToConnect(const std::string& failure);

  // From the frame channel (FrameChannel.h), on the read loop or the
  // queue: one frame decoded into its delivery, or refused.
  Result<FrameChannel::Delivery> handleFrame(FrameBuffer& frame);
  // An invocation for the exported object; a reply or refusal of one of ours.
  Result<FrameChannel::Delivery> handleInvocation(EnvelopeDecoder& envelope);
  Result<FrameChannel::Delivery> handleReply(EnvelopeDecoder& envelope);
  // The reply block handed to the exported object for `replyNumber`.
  ReplyHandler replyBlock(uint64_t replyNumber, const std::string& selector, size_t replyCount);
  // From the frame channel, on the read loop: the end of reading.
  void readEnded(const std::string& why, bool refused);
  // Logs why a frame was refused and ends the connection.
  void refuse(const std::string& why);
  // Moves to `state` (Interrupted or Invalid) unless already there, fails
  // the outstanding replies with `code` and schedules the matching handler.
  void end(State state, int code, const std::string& detail);
  // Reply or refusal of an invocation received.
  void sendReply(EnvelopeKind kind, uint64_t replyNumber, const std::string& selector,
                 const Arguments& arguments);
  // Logs that a message was not delivered and hands its error handler (if
  // any) the error, on the queue.
  void failMessage(const std::string& selector, const ErrorHandler& errorHandler, int code,
                   const std::string& detail);
  // Takes the outstanding reply `replyNumber` (into `taken` when given);
  // false when the connection's end has answered it already.
  bool takePending(uint64_t replyNumber, Pending* taken);
  // A message whose frame was not written whole (`error`, an errno value):
  // its error handler is told, unless the connection's end told it already.
  void notWritten(const std::string& selector, uint64_t replyNumber,
                  const ErrorHandler& errorHandler, int error);
  // The outbox ended the connection: a frame not taken within
  // kWriteTimeout, or replies the peer does not read. Logged.
  void writeEnded(const std::string& why);

  const std::optional<std::string> serviceName_;
  const std::string socketPath_;
  bool privileged_ = false;                    // set once by initWithMachServiceName
  size_t maximumFrameSize_ = kMaxArchiveSize;  // set before resume()
  std::shared_ptr<ReadAccount> readAccount_;   // set before resume()
  std::shared_ptr<DeliveryQueue> queue_;
  std::unique_ptr<Private> p_;  // state, socket, pending replies; see ConnectionPrivate.h
};

}  // namespace korv::ipc
