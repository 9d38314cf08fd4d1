// A KRAXPCProtocol that forwards to the peer through a remote proxy of a
// connection: what KRXPCClient hands out, and what the service uses to call
// the host back.
//
//   auto host = KRAXPCRemoteProxy::make(connection->remoteObjectProxyWithErrorHandler(onError));
//   host->executeRequest(request, [](KRXPCResponseRef r) { ... });  // on the connection's queue
//
// Delivery failures go to the error handler the proxy was made with,
// instead of the typed handler.
//
// Thread safety: callable from any thread; replies arrive on the
// connection's queue.
#pragma once

#include <memory>

#include "platform/ipc/Connection.h"
#include "platform/ipc/RemoteProxy.h"
#include "xpc/KRAXPCProtocol.h"

class KRAXPCRemoteProxy final : public KRAXPCProtocol {
 public:
  explicit KRAXPCRemoteProxy(std::shared_ptr<korv::ipc::RemoteProxy> proxy);
  static std::shared_ptr<KRAXPCRemoteProxy> make(std::shared_ptr<korv::ipc::RemoteProxy> proxy);

  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override;
  void getVersionWithReply(VersionReply reply) override;

  std::shared_ptr<korv::ipc::Connection> connection() const { return proxy_->connection(); }

 private:
  std::shared_ptr<korv::ipc::RemoteProxy> proxy_;
};
