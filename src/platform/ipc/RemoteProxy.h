// A remote object proxy (remoteObjectProxyWithErrorHandler:): sends
// invocations of the connection's remote interface to the peer.
//
//   auto proxy = connection->remoteObjectProxyWithErrorHandler(
//       [](const fnd::Error& e) { ... });          // on the connection's queue
//   proxy->invoke("getVersionWithReply:", {}, [](Arguments reply) { ... });
//
// The reply block or, when the message cannot be delivered or answered,
// the error handler runs on the connection's queue; exactly one of them for
// a message with a reply block. A message without a reply block calls the
// error handler only when it cannot be sent.
//
// Thread safety: invoke may be called from any thread. The proxy holds its
// connection weakly; a proxy whose connection is gone reports
// NSXPCConnectionInvalid through its error handler (called on the caller's
// thread then, as no queue is left).
#pragma once

#include <memory>
#include <string>

#include "platform/ipc/Invocation.h"

namespace korv::ipc {

class Connection;

class RemoteProxy {
 public:
  RemoteProxy(std::weak_ptr<Connection> connection, ErrorHandler errorHandler);

  // Sends `selector` with `arguments`. The selector must be in the remote
  // interface with that many arguments, and `reply` must be given exactly
  // when it has a reply block; otherwise nothing is sent and the error
  // handler gets NSXPCConnectionReplyInvalid.
  void invoke(const std::string& selector, Arguments arguments, ReplyHandler reply = {});

  std::shared_ptr<Connection> connection() const { return connection_.lock(); }
  const ErrorHandler& errorHandler() const { return errorHandler_; }

 private:
  std::weak_ptr<Connection> connection_;
  ErrorHandler errorHandler_;
};

}  // namespace korv::ipc
