// The operator's side of the service: a control command (clear logs, stop)
// sent to the hosts it names, each asked in parallel over its own
// connection, with the outcome of each.
#include <memory>
#include <mutex>

#include "LUMOServiceController.h"
#include "ServiceLog.h"
#include "platform/dispatch/Dispatch.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"

namespace korv::service {

namespace {

// The host waits five seconds for a RUM command; an operator command gets
// the same allowance per host (asked in parallel).
constexpr std::chrono::seconds kHostReplyTimeout{5};

}  // namespace

std::vector<ControlOutcome> LUMOServiceController::sendToHosts(const ControlRequest& request) {
  struct Pending {
    std::mutex mutex;
    std::vector<ControlOutcome> outcomes;
    korv::dispatch::Group group;
  };
  auto pending = std::make_shared<Pending>();
  auto targets = selectTargets(registry_.acceptedHosts(), request);
  pending->outcomes.resize(targets.size());
  const int32_t action = actionFor(request.command);

  for (size_t i = 0; i < targets.size(); ++i) {
    auto [id, pid] = targets[i];
    pending->outcomes[i] = {pid, ControlOutcome::Kind::NoReply, ""};
    std::shared_ptr<korv::ipc::Connection> connection;
    {
      korv::foundation::MutexLock lock(mutex_);
      auto it = connections_.find(id);
      if (it != connections_.end()) connection = it->second.connection.lock();
    }
    if (!connection) continue;
    pending->group.enter();
    // Exactly one of the two handlers runs for a message with a reply.
    auto proxy = KRAXPCRemoteProxy::make(
        connection->remoteObjectProxyWithErrorHandler([pending, i](const fnd::Error& e) {
          {
            std::lock_guard lock(pending->mutex);
            pending->outcomes[i].reason = e.localizedDescription();
          }
          pending->group.leave();
        }));
    auto hostRequest = std::make_shared<KRXPCRequest>(KRXPCTargetNativeHost, action, std::nullopt,
                                                      std::string(kServiceBundleIdentifier));
    ServiceLog::info("asking host pid {}: {}", pid, nameOf(request.command));
    proxy->executeRequest(hostRequest, [pending, i](KRXPCResponseRef response) {
      {
        std::lock_guard lock(pending->mutex);
        auto& o = pending->outcomes[i];
        if (response && response->result() == KRXPCResultSuccess) {
          o.kind = ControlOutcome::Kind::Ok;
        } else {
          o.kind = ControlOutcome::Kind::Failed;
          o.reason = response ? KRXPCResultName(response->result()) : "no response record";
        }
      }
      pending->group.leave();
    });
  }
  if (!pending->group.wait(kHostReplyTimeout)) {
    ServiceLog::error("not every host answered within {} s", kHostReplyTimeout.count());
  }
  std::lock_guard lock(pending->mutex);
  return pending->outcomes;
}

}  // namespace korv::service
