/*
 * Forwards messages to a connection it holds only weakly; once that is gone, the error handler is
 * told instead and the reply handler is dropped uncalled.
 */
#include "platform/xpc/RemoteProxy.h"

#include "platform/xpc/Connection.h"
#include "platform/xpc/XPCError.h"
#include "platform/xpc/XPCLog.h"

namespace korv::xpc {

RemoteProxy::RemoteProxy(std::weak_ptr<Connection> connection, ErrorHandler errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

void RemoteProxy::invoke(const std::string& selector, Arguments arguments, ReplyHandler reply) {
  // The locked pointer keeps the connection alive until send returns.
  auto connection = connection_.lock();
  if (!connection) {
    log(LogLevel::Error, "XPC: message " + selector + " not delivered: the connection is gone");
    if (errorHandler_) errorHandler_(makeConnectionError(kNSXPCConnectionInvalid, ""));
    return;
  }
  connection->send(selector, std::move(arguments), std::move(reply), errorHandler_);
}

}  // namespace korv::xpc
