// Exports a KRAXPCProtocol implementation on a connection: decodes the
// arguments of the two selectors and turns the reply blocks into typed
// handlers.
//
//   connection->setExportedInterface(Interface::interfaceWithProtocol(KRAXPCProtocol::protocol()));
//   configureAllowedClasses(*connection->exportedInterface());
//   connection->setExportedObject(KRAXPCExportedObject::make(myImplementation));
//
// Thread safety: invoke runs on the connection's queue; the target is held
// strongly (shared) and called there.
#pragma once

#include <memory>

#include "platform/ipc/Invocation.h"
#include "xpc/KRAXPCProtocol.h"

class KRAXPCExportedObject final : public korv::ipc::ExportedObject {
 public:
  explicit KRAXPCExportedObject(std::shared_ptr<KRAXPCProtocol> target);
  static std::shared_ptr<KRAXPCExportedObject> make(std::shared_ptr<KRAXPCProtocol> target);

  void invoke(const korv::ipc::Invocation& invocation, korv::ipc::ReplyHandler reply) override;
  const std::shared_ptr<KRAXPCProtocol>& target() const { return target_; }

 private:
  std::shared_ptr<KRAXPCProtocol> target_;
};
