/*
 * Adapts generic invocations, a selector plus a list of optional arguments, to typed calls on the
 * wrapped target, and packs each typed result back into an argument list for the reply handler.
 * The handler is moved into the callback given to the target, so it stays usable after invoke
 * returns.
 */
#include "xpc/KRAXPCExportedObject.h"

#include "logging/KRFoundationLogger.h"

namespace {

template <class T>
std::shared_ptr<const T> argumentAs(const korv::ipc::Arguments& args, size_t index) {
  // A missing index, an empty argument, a value that is not an object and an object of another
  // class all give null, so the target must be ready for a null request.
  if (index >= args.size() || !args[index]) return nullptr;
  auto* ref = std::get_if<fnd::ObjectRef>(&args[index]->storage());
  return ref ? std::dynamic_pointer_cast<const T>(*ref) : nullptr;
}

}  // namespace

KRAXPCExportedObject::KRAXPCExportedObject(std::shared_ptr<KRAXPCProtocol> target)
    : target_(std::move(target)) {}

std::shared_ptr<KRAXPCExportedObject> KRAXPCExportedObject::make(
    std::shared_ptr<KRAXPCProtocol> target) {
  return std::make_shared<KRAXPCExportedObject>(std::move(target));
}

void KRAXPCExportedObject::invoke(const korv::ipc::Invocation& invocation,
                                  korv::ipc::ReplyHandler reply) {
  // Without a target the call ends here, and the reply handler is not called.
  if (!target_) return;
  if (invocation.selector == KRAXPCProtocol::kExecuteRequestSelector) {
    target_->executeRequest(argumentAs<KRXPCRequest>(invocation.arguments, 0),
                            [reply = std::move(reply)](KRXPCResponseRef response) {
                              // Tested only once the response arrives, so the request is executed
                              // even when the handler is empty.
                              if (!reply) return;
                              korv::ipc::Arguments args;
                              if (response) {
                                args.emplace_back(fnd::Value(fnd::ObjectRef(std::move(response))));
                              } else {
                                // A null response still fills its slot, so the receiver gets one
                                // argument in either case.
                                args.emplace_back(std::nullopt);
                              }
                              reply(std::move(args));
                            });
    return;
  }
  if (invocation.selector == KRAXPCProtocol::kGetVersionSelector) {
    target_->getVersionWithReply(
        [reply = std::move(reply)](const std::optional<std::string>& version) {
          if (!reply) return;
          if (version) {
            reply({fnd::Value(*version)});
          } else {
            reply({std::nullopt});
          }
        });
    return;
  }
  // A selector of a wider exported protocol that this object does not
  // implement: no reply, as an unimplemented method would give none.
  KRFoundationLogger::error("KRAXPCExportedObject: unhandled selector " + invocation.selector);
}
