/*
 * Forwards each invocation to the connection if it still exists, and otherwise reports the failure
 * itself.
 */
#include "platform/ipc/RemoteProxy.h"

#include "platform/ipc/Connection.h"
#include "platform/ipc/XPCError.h"
#include "platform/ipc/XPCLog.h"

namespace korv::ipc {

RemoteProxy::RemoteProxy(std::weak_ptr<Connection> connection, ErrorHandler errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

void RemoteProxy::invoke(const std::string& selector, Arguments arguments, ReplyHandler reply) {
  // The locked pointer keeps the connection alive until send() returns.
  auto connection = connection_.lock();
  if (!connection) {
    log(LogLevel::Error, "XPC: message " + selector + " not delivered: the connection is gone");
    if (errorHandler_) errorHandler_(makeConnectionError(kNSXPCConnectionInvalid, ""));
    return;
  }
  // The error handler is not moved, because later calls need it again.
  connection->send(selector, std::move(arguments), std::move(reply), errorHandler_);
}

}  // namespace korv::ipc
