#include "LUMOServiceController.h"

#include <fmt/format.h>

#include <chrono>

#include "ServiceLog.h"
#include "events/KREvents.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Interface.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"
#include "xpc/XPCProtocol.h"

#include "korv/BuildSettings.h"

namespace lumo {

namespace {

// The host waits five seconds for a RUM command; an operator command gets
// the same allowance per host (asked in parallel).
constexpr std::chrono::seconds kHostReplyTimeout{5};

KRXPCResponseRef failure(fnd::Error error) {
  return std::make_shared<KRXPCResponse>(KRXPCResultFailure, std::move(error));
}

fnd::Error malformed(const std::string& why) {
  return fnd::Error::withDescription(KRXPCErrorDomain, kErrorMalformedRequest,
                                     "Malformed XPC request: " + why);
}

fnd::Error sameParent() {
  return fnd::Error::withDescription(
      KRXPCErrorDomain, kErrorSameParent,
      std::string(kSameParentMarker) +
          " Another native app of the same parent process is already connected.");
}

// Gives the reply now, or after `delayMs` from the global queue so the
// connection's queue stays free for the host's other messages.
template <typename Handler, typename Value>
void replyAfter(uint32_t delayMs, Handler handler, Value value) {
  if (delayMs == 0) {
    handler(std::move(value));
    return;
  }
  korv::dispatch::globalAsync([delayMs, handler = std::move(handler), value = std::move(value)] {
    korv::Clock::get().sleepFor(std::chrono::milliseconds(delayMs));
    handler(value);
  });
}

}  // namespace

// The object exported on one host's connection: knows which host it serves.
class LUMOServiceController::HostSession final : public KRAXPCProtocol {
 public:
  HostSession(std::weak_ptr<LUMOServiceController> owner, HostRegistry::ConnectionId id, pid_t pid)
      : owner_(std::move(owner)), id_(id), pid_(pid) {}

  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    if (auto owner = owner_.lock()) owner->handleRequest(id_, pid_, std::move(request), handler);
  }
  void getVersionWithReply(VersionReply reply) override {
    if (auto owner = owner_.lock()) owner->answerVersion(std::move(reply));
  }

 private:
  std::weak_ptr<LUMOServiceController> owner_;
  const HostRegistry::ConnectionId id_;
  const pid_t pid_;
};

LUMOServiceController::LUMOServiceController(ServiceOptions options, RumPolicy policy,
                                             std::shared_ptr<EventsFile> events,
                                             HostRegistry::FactsLookup lookup)
    : options_(std::move(options)),
      policy_(std::move(policy)),
      answerText_(policy_.answerText()),
      events_(std::move(events)),
      registry_(std::move(lookup)) {}

LUMOServiceController::~LUMOServiceController() {
  stop();
}

std::string LUMOServiceController::versionText() {
  return fmt::format("LUMOServiceController {}", korv::build::kBundleVersion);
}

bool LUMOServiceController::start(std::string& error) {
  if (!options_.listen) {
    ServiceLog::info("not listening (--no-listen)");
    return true;
  }
  listener_ = korv::xpc::Listener::initWithMachServiceName(kServiceName);
  if (!listener_) {
    error = "the service socket directory gives no valid socket path";
    return false;
  }
  std::weak_ptr<LUMOServiceController> weak = weak_from_this();
  listener_->setDelegate([weak](const std::shared_ptr<korv::xpc::Connection>& connection) {
    auto self = weak.lock();
    return self && self->acceptConnection(connection);
  });
  if (!listener_->resume()) {
    error = fmt::format("cannot listen on {}", listener_->socketPath());
    listener_.reset();
    return false;
  }
  socketPath_ = listener_->socketPath();
  if (!control_.start(
          controlSocketPath(socketPath_),
          [weak](const ControlRequest& request) {
            auto self = weak.lock();
            return self ? self->sendToHosts(request) : std::vector<ControlOutcome>{};
          },
          error)) {
    listener_->invalidate();
    listener_.reset();
    return false;
  }
  ServiceLog::info("listening on {}", socketPath_);
  return true;
}

void LUMOServiceController::stop() {
  control_.stop();
  if (listener_) listener_->invalidate();
  std::map<HostRegistry::ConnectionId, std::weak_ptr<korv::xpc::Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& [id, weak] : connections) {
    if (auto c = weak.lock()) c->invalidate();
  }
}

bool LUMOServiceController::acceptConnection(
    const std::shared_ptr<korv::xpc::Connection>& connection) {
  const HostRegistry::ConnectionId id = nextId_++;
  const korv::platform::AuditToken token = connection->auditToken();
  const pid_t pid = token.pid();
  const bool accepted = registry_.add(id, pid, token.pidVersion());
  ServiceLog::info("host connected: pid {} uid {}{}", pid, token.euid(),
                   accepted ? "" : " (refused: same parent as a connected host)");

  auto exported = korv::xpc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  configureAllowedClasses(*exported);
  connection->setExportedInterface(exported);
  connection->setExportedObject(
      KRAXPCExportedObject::make(std::make_shared<HostSession>(weak_from_this(), id, pid)));
  auto remote = korv::xpc::Interface::interfaceWithProtocol(KRAXPCProtocol::protocol());
  configureAllowedClasses(*remote);
  connection->setRemoteObjectInterface(remote);

  std::weak_ptr<LUMOServiceController> weak = weak_from_this();
  auto gone = [weak, id, pid] {
    ServiceLog::info("host disconnected: pid {}", pid);
    if (auto self = weak.lock()) self->forget(id);
  };
  connection->setInvalidationHandler(gone);
  connection->setInterruptionHandler(gone);
  {
    std::lock_guard lock(mutex_);
    connections_[id] = connection;
  }
  connection->resume();
  return true;
}

void LUMOServiceController::forget(HostRegistry::ConnectionId id) {
  registry_.remove(id);
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

void LUMOServiceController::answerVersion(KRAXPCProtocol::VersionReply reply) {
  if (!options_.answerHandshake) {
    ServiceLog::info("version question left unanswered (--no-handshake)");
    return;
  }
  replyAfter(options_.handshakeDelayMs.value_or(0), std::move(reply),
             std::optional<std::string>(versionText()));
}

void LUMOServiceController::handleRequest(HostRegistry::ConnectionId id, pid_t pid,
                                          KRXPCRequestRef request,
                                          KRAXPCProtocol::ResponseHandler handler) {
  if (!request) {
    ServiceLog::error("host pid {}: request is not a KRXPCRequest", pid);
    handler(failure(malformed("no request record")));
    return;
  }
  const bool forUs = (request->xpcTarget() & KRXPCTargetORQ) != 0;
  const int32_t action = request->xpcAction();
  if (forUs &&
      (action == KRXPCActionNativeCommandRequest || action == KRXPCActionSendEventsToORQ)) {
    if (registry_.isRefused(id)) {
      ServiceLog::info("host pid {}: {} refused, same parent as a connected host", pid,
                       KRXPCActionName(action));
      handler(failure(sameParent()));
      return;
    }
    if (action == KRXPCActionNativeCommandRequest) {
      answerRumCommand(id, pid, *request, std::move(handler));
    } else {
      recordEvent(pid, *request, std::move(handler));
    }
    return;
  }
  ServiceLog::error("host pid {}: unknown request {}", pid, request->description());
  handler(failure(KRXPCUnknownRequestError()));
}

void LUMOServiceController::answerRumCommand(HostRegistry::ConnectionId, pid_t pid,
                                             const KRXPCRequest& request,
                                             KRAXPCProtocol::ResponseHandler handler) {
  const std::string* message = request.requestInfo()
                                   ? fnd::findString(*request.requestInfo(), KRXPCRequestParamsKey)
                                   : nullptr;
  if (!message) {
    ServiceLog::error("host pid {}: RUM command without a message text", pid);
    handler(failure(malformed("\"KRXPCRequestParamsKey\" is missing or not a string")));
    return;
  }
  ServiceLog::debug("host pid {}: RUM command of {} bytes", pid, message->size());
  KRXPCResponseRef response;
  if (options_.failRum) {
    response = failure(fnd::Error::withDescription(KRXPCErrorDomain, KRXPCErrorUnknownRequest,
                                                   "RUM commands fail on purpose (--fail-rum)."));
  } else {
    response = std::make_shared<KRXPCResponse>(
        KRXPCResultSuccess, std::nullopt,
        fnd::Dictionary{{KRXPCResponseParamsKey, fnd::Value(answerText_)}});
  }
  replyAfter(options_.rumDelayMs, std::move(handler), std::move(response));
}

void LUMOServiceController::recordEvent(pid_t pid, const KRXPCRequest& request,
                                        KRAXPCProtocol::ResponseHandler handler) {
  const fnd::Dictionary* params =
      request.requestInfo() ? fnd::findDictionary(*request.requestInfo(), KRXPCRequestParamsKey)
                            : nullptr;
  std::string error;
  auto event = params ? EventsFile::fromParams(*params, error) : std::nullopt;
  if (!event) {
    if (!params) error = "\"KRXPCRequestParamsKey\" is missing or not a dictionary";
    ServiceLog::error("host pid {}: malformed event: {}", pid, error);
    handler(failure(malformed(error)));
    return;
  }
  ServiceLog::info("host pid {}: event {} ({})", pid, event->eventId,
                   KREvents::nameOf(event->eventId));
  if (events_ && events_->isOpen() && !events_->append(*event, pid)) {
    // Saying yes to an event we could not keep would lose it silently.
    handler(failure(fnd::Error::withDescription(KRXPCErrorDomain, kErrorMalformedRequest,
                                                "The event could not be recorded.")));
    return;
  }
  handler(std::make_shared<KRXPCResponse>(KRXPCResultSuccess));
}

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
    std::shared_ptr<korv::xpc::Connection> connection;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(id);
      if (it != connections_.end()) connection = it->second.lock();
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

}  // namespace lumo
