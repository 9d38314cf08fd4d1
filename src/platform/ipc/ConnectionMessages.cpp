// Sending and receiving messages on a connection (Connection.h): invocations
// through its proxies, replies and refusals of invocations received, and the
// frames its channel hands over, checked against the connection's interfaces.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/ipc/Connection.h"
#include "platform/ipc/ConnectionPrivate.h"
#include "platform/ipc/Envelope.h"
#include "platform/ipc/XPCError.h"
#include "platform/ipc/XPCLog.h"

namespace korv::ipc {

namespace {

thread_local Connection* tCurrentConnection = nullptr;

// Names the connection whose exported object runs on this thread; cleared
// even when the object throws (the queue catches it).
struct CurrentConnectionScope {
  explicit CurrentConnectionScope(Connection* c) { tCurrentConnection = c; }
  ~CurrentConnectionScope() { tCurrentConnection = nullptr; }
  CurrentConnectionScope(const CurrentConnectionScope&) = delete;
  CurrentConnectionScope& operator=(const CurrentConnectionScope&) = delete;
};

}  // namespace

std::shared_ptr<Connection> Connection::currentConnection() {
  return tCurrentConnection ? tCurrentConnection->shared_from_this() : nullptr;
}

// ---------------------------------------------------------------------------
// Sending

void Connection::failMessage(const std::string& selector, const ErrorHandler& errorHandler,
                             int code, const std::string& detail) {
  const std::string name = describeName(serviceName_);
  log(LogLevel::Error, "XPC: message " + selector + " to " + (name.empty() ? "peer" : name) +
                           " not delivered: " + detail);
  if (!errorHandler) return;
  auto error = makeConnectionError(code, name, detail);
  queue_->async([errorHandler, error] { errorHandler(error); });
}

bool Connection::takePending(uint64_t replyNumber, Pending* taken) {
  foundation::MutexLock lock(p_->mutex);
  auto it = p_->pending.find(replyNumber);
  if (it == p_->pending.end()) return false;  // the connection's end has answered it
  if (taken) *taken = std::move(it->second);
  p_->pending.erase(it);
  return true;
}

void Connection::notWritten(const std::string& selector, uint64_t replyNumber,
                            const ErrorHandler& errorHandler, int error) {
  const std::string detail = std::string("write failed: ") + std::strerror(error);
  const int code = serviceName_ ? kNSXPCConnectionInterrupted : kNSXPCConnectionInvalid;
  if (replyNumber == 0) {
    failMessage(selector, errorHandler, code, detail);
    return;
  }
  Pending entry;
  if (takePending(replyNumber, &entry))
    failMessage(entry.selector, entry.errorHandler, code, detail);
}

void Connection::send(const std::string& selector, Arguments arguments, ReplyHandler reply,
                      ErrorHandler errorHandler) {
  uint64_t replyNumber = 0;
  {
    foundation::MutexLock lock(p_->mutex);
    if (p_->state != State::Open) {
      const bool interrupted = p_->state == State::Interrupted;
      failMessage(selector, errorHandler,
                  interrupted ? kNSXPCConnectionInterrupted : kNSXPCConnectionInvalid,
                  p_->state == State::Created ? "the connection was not resumed"
                                              : "the connection has ended");
      return;
    }
    const MethodDescription* method =
        p_->remoteInterface ? p_->remoteInterface->method(selector) : nullptr;
    if (!method) {
      failMessage(selector, errorHandler, kNSXPCConnectionReplyInvalid,
                  "the selector is not in the remote interface");
      return;
    }
    if (method->argumentClasses.size() != arguments.size() ||
        method->hasReply != static_cast<bool>(reply)) {
      failMessage(selector, errorHandler, kNSXPCConnectionReplyInvalid,
                  "the arguments do not match the method");
      return;
    }
    if (reply) {
      replyNumber = p_->nextReply++;
      p_->pending.emplace(replyNumber, Pending{selector, std::move(reply), errorHandler});
    }
  }

  auto body = encodeEnvelope(EnvelopeKind::Invocation, selector, replyNumber, arguments);
  if (!body) {
    if (replyNumber == 0 || takePending(replyNumber, nullptr))
      failMessage(selector, errorHandler, kNSXPCConnectionReplyInvalid,
                  "cannot archive the arguments: " + body.error());
    return;
  }
  // A frame the outbox takes and cannot write whole later is reported here,
  // on whichever thread finds it; the connection may be gone by then.
  Outbox::Failed failed;
  if (replyNumber != 0) {
    failed = [weak = weak_from_this(), replyNumber](int error) {
      if (auto self = weak.lock()) self->notWritten({}, replyNumber, {}, error);
    };
  } else {
    failed = [weak = weak_from_this(), selector, errorHandler](int error) {
      if (auto self = weak.lock()) self->notWritten(selector, 0, errorHandler, error);
    };
  }
  if (!p_->channel.send(std::move(*body), std::move(failed), FrameChannel::callerMayWait())) {
    notWritten(selector, replyNumber, errorHandler, errno);
    p_->channel.shutdown();  // the reader sees the end and tells the handlers
  }
}

void Connection::sendReply(EnvelopeKind kind, uint64_t replyNumber, const std::string& selector,
                           const Arguments& arguments) {
  {
    foundation::MutexLock lock(p_->mutex);
    if (p_->state != State::Open) return;  // the peer can no longer be answered
  }
  auto body = encodeEnvelope(kind, selector, replyNumber, arguments);
  if (!body) {
    log(LogLevel::Error,
        "XPC: reply to " + selector + " not sent: cannot archive it: " + body.error());
    return;
  }
  // A reply never waits: the outbox is full only when the peer has stopped
  // reading what it asked for, and then the connection ends.
  if (p_->channel.send(std::move(*body), {}, false)) return;
  if (errno == ENOBUFS) {
    writeEnded("the peer does not read its replies (" + std::to_string(kOutboxFrames) +
               " frames or " + std::to_string(kOutboxBytes) + " bytes wait to be written)");
    return;
  }
  p_->channel.shutdown();
}

void Connection::writeEnded(const std::string& why) {
  const std::string name = describeName(serviceName_);
  log(LogLevel::Error,
      "XPC: connection " +
          (name.empty() ? "from pid " + std::to_string(auditToken().pid()) : "to " + name) +
          " closed: " + why);
  if (serviceName_) {
    end(State::Interrupted, kNSXPCConnectionInterrupted, why);
  } else {
    end(State::Invalid, kNSXPCConnectionInvalid, why);
  }
}

// ---------------------------------------------------------------------------
// Receiving

void Connection::refuse(const std::string& why) {
  const std::string name = describeName(serviceName_);
  log(LogLevel::Error, "XPC: message from " + (name.empty() ? std::string("peer") : name) +
                           " refused, ending the connection: " + why);
  end(State::Invalid, kNSXPCConnectionInvalid, why);
}

void Connection::readEnded(const std::string& why, bool refused) {
  if (refused) {
    refuse(why);
  } else if (serviceName_) {
    end(State::Interrupted, kNSXPCConnectionInterrupted, why);
  } else {
    end(State::Invalid, kNSXPCConnectionInvalid, why);
  }
}

Result<FrameChannel::Delivery> Connection::handleFrame(FrameBuffer& frame) {
  auto envelope = EnvelopeDecoder::open(frame.data(), frame.size());
  if (!envelope) return Failure{std::move(envelope).error()};
  // The parser holds its own copy now: a large frame's memory goes before
  // the values are decoded, so a large message is held twice, not three
  // times. A small one stays for the read loop to reuse.
  if (frame.capacity() > kInitialFrameBuffer) frame = FrameBuffer();
  if (envelope->kind() == EnvelopeKind::Invocation) return handleInvocation(*envelope);
  return handleReply(*envelope);
}

Result<FrameChannel::Delivery> Connection::handleInvocation(EnvelopeDecoder& envelope) {
  const std::string& selector = envelope.selector();
  const uint64_t replyNumber = envelope.replyNumber();
  std::shared_ptr<Interface> interface;
  std::shared_ptr<ExportedObject> object;
  {
    foundation::MutexLock lock(p_->mutex);
    interface = p_->exportedInterface;
    object = p_->exported;
  }
  const MethodDescription* method = interface ? interface->method(selector) : nullptr;
  if (!method || !object) {
    // Not a broken peer: it asks for something this end does not offer.
    // Logged and answered on the queue: the read loop neither waits for
    // the log nor for a peer to read.
    return FrameChannel::Delivery{[self = shared_from_this(), replyNumber, selector] {
      log(LogLevel::Error, "XPC: invocation of " + selector + " refused: not exported");
      if (replyNumber != 0) self->sendReply(EnvelopeKind::Refusal, replyNumber, selector, {});
    }};
  }
  if (method->hasReply != (replyNumber != 0))
    return Failure{"reply block of " + selector + " does not match the interface"};
  auto arguments = envelope.decodeArguments(*interface, false);
  if (!arguments) return Failure{std::move(arguments).error()};
  auto self = shared_from_this();
  Invocation invocation{selector, std::move(*arguments), self};
  ReplyHandler reply;
  if (replyNumber != 0) reply = replyBlock(replyNumber, selector, method->replyClasses.size());
  return FrameChannel::Delivery{
      [self, object, invocation = std::move(invocation), reply = std::move(reply)]() mutable {
        CurrentConnectionScope current(self.get());
        object->invoke(invocation, std::move(reply));  // a delivery runs once
      }};
}

ReplyHandler Connection::replyBlock(uint64_t replyNumber, const std::string& selector,
                                    size_t replyCount) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Connection> weak = shared_from_this();
  return [weak, once, replyNumber, replyCount, selector](Arguments args) {
    if (once->exchange(true)) return;  // a reply block answers once
    if (args.size() != replyCount) {
      log(LogLevel::Error, "XPC: reply to " + selector + " not sent: it takes " +
                               std::to_string(replyCount) + " arguments");
      return;
    }
    if (auto c = weak.lock()) c->sendReply(EnvelopeKind::Reply, replyNumber, selector, args);
  };
}

Result<FrameChannel::Delivery> Connection::handleReply(EnvelopeDecoder& envelope) {
  const std::string& selector = envelope.selector();
  const uint64_t replyNumber = envelope.replyNumber();
  Pending entry;
  std::shared_ptr<Interface> interface;
  {
    foundation::MutexLock lock(p_->mutex);
    auto it = p_->pending.find(replyNumber);
    if (replyNumber == 0 || it == p_->pending.end() || it->second.selector != selector)
      return Failure{"reply " + std::to_string(replyNumber) + " answers no outstanding message"};
    entry = std::move(it->second);
    p_->pending.erase(it);
    interface = p_->remoteInterface;
  }
  if (envelope.kind() == EnvelopeKind::Refusal) {
    auto error = makeConnectionError(kNSXPCConnectionReplyInvalid, describeName(serviceName_),
                                     "the peer does not export " + selector);
    if (!entry.errorHandler) return FrameChannel::Delivery{};
    return FrameChannel::Delivery{[h = std::move(entry.errorHandler), error] { h(error); }};
  }
  auto args = interface ? envelope.decodeArguments(*interface, true) : Result<Arguments>(Failure{});
  if (!args) {
    // The message is refused; its sender learns why before the end (the
    // refusal runs on the queue after this).
    auto error =
        makeConnectionError(kNSXPCConnectionReplyInvalid, describeName(serviceName_), args.error());
    if (entry.errorHandler) queue_->async([h = entry.errorHandler, error] { h(error); });
    return Failure{std::move(args).error()};
  }
  return FrameChannel::Delivery{
      [h = std::move(entry.reply), args = std::move(*args)]() mutable { h(std::move(args)); }};
}

}  // namespace korv::ipc
