// The object the service exports on each host's connection, shared by the
// connection's set-up (LUMOServiceController.cpp) and the requests it
// relays (LUMOServiceRequests.cpp). Not for use outside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "HostRegistry.h"
#include "LUMOServiceController.h"
#include "platform/security/AuditToken.h"
#include "xpc/KRAXPCProtocol.h"

namespace korv::service {

// The object exported on one host's connection: knows which host it serves.
// Its calls arrive on that connection's queue, one at a time, so the
// caller's verdict and the event limiter need no lock.
class LUMOServiceController::HostSession final : public KRAXPCProtocol {
 public:
  HostSession(std::weak_ptr<LUMOServiceController> owner, HostRegistry::ConnectionId id,
              korv::security::AuditToken token, bool verifiedAtAccept)
      : verified(verifiedAtAccept), owner_(std::move(owner)), id_(id), token_(token) {}

  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    if (auto owner = owner_.lock()) owner->handleRequest(*this, std::move(request), handler);
  }
  void getVersionWithReply(VersionReply reply) override {
    if (auto owner = owner_.lock()) owner->answerVersion(std::move(reply));
  }

  HostRegistry::ConnectionId id() const { return id_; }
  pid_t pid() const { return token_.pid(); }
  const korv::security::AuditToken& token() const { return token_; }
  // Connected with the host group, or a test host let in (decided at
  // accept, from SO_PEERCRED).
  const bool verified;
  std::optional<bool> identified;  // the signature check's verdict, once made
  uint64_t unidentifiedRequests = 0;

 private:
  std::weak_ptr<LUMOServiceController> owner_;
  const HostRegistry::ConnectionId id_;
  const korv::security::AuditToken token_;
};

}  // namespace korv::service
