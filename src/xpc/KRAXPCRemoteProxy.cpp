/*
 * Translates typed protocol calls into untyped argument lists and turns reply lists back into
 * typed values. A reply of an unexpected shape becomes null or nullopt, so the caller's handler
 * still runs.
 */
#include "xpc/KRAXPCRemoteProxy.h"

KRAXPCRemoteProxy::KRAXPCRemoteProxy(std::shared_ptr<korv::ipc::RemoteProxy> proxy)
    : proxy_(std::move(proxy)) {}

std::shared_ptr<KRAXPCRemoteProxy> KRAXPCRemoteProxy::make(
    std::shared_ptr<korv::ipc::RemoteProxy> proxy) {
  return std::make_shared<KRAXPCRemoteProxy>(std::move(proxy));
}

void KRAXPCRemoteProxy::executeRequest(KRXPCRequestRef request, ResponseHandler handler) {
  korv::ipc::Arguments args;
  if (request) {
    args.emplace_back(fnd::Value(fnd::ObjectRef(request)));
  } else {
    // A null request still fills its slot, so the selector is sent with its one declared argument.
    args.emplace_back(std::nullopt);
  }
  // The closure owns only the handler and not this object, so a temporary proxy may start the call
  // and be destroyed before the reply.
  proxy_->invoke(kExecuteRequestSelector, std::move(args),
                 [handler = std::move(handler)](korv::ipc::Arguments reply) {
                   KRXPCResponseRef response;
                   if (!reply.empty() && reply[0]) {
                     if (auto* ref = std::get_if<fnd::ObjectRef>(&reply[0]->storage()))
                       response = std::dynamic_pointer_cast<const KRXPCResponse>(*ref);
                   }
                   if (handler) handler(std::move(response));
                 });
}

void KRAXPCRemoteProxy::getVersionWithReply(VersionReply reply) {
  proxy_->invoke(kGetVersionSelector, {}, [reply = std::move(reply)](korv::ipc::Arguments args) {
    std::optional<std::string> version;
    if (!args.empty() && args[0] && args[0]->string()) version = *args[0]->string();
    if (reply) reply(version);
  });
}
