// The service link: RUM commands and events to the monitoring service over
// the relay's connector, with the connection's failure count, and the
// service's own requests (clear logs, stop) and its version question.
//
// One RUM command:
//
//   main thread                 global queue             connection queue
//   build request
//   globalAsync ───────────────▶ sendXPCRequest
//   wait ≤ 5 s on the                connector: connect (≤ 10 s)
//   semaphore                        proxy->executeRequest ─▶ reply handler:
//                                                              answer text,
//   ◀──────────────────────────────────────────────────────── signal
//   copy the answer as it is now
//
// The handler may run after the main thread gave up: it shares the answer
// and the semaphore (PendingAnswer) with the waiter, so a late answer lands
// in a record nobody reads any more and is dropped with it.

#include <atomic>
#include <exception>

#include <Poco/DateTimeFormatter.h>

#include "logging/KLogger.h"
#include "platform/bundle/MainBundle.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/Utf8.h"
#include "platform/ipc/KeyedArchive.h"
#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"
#include "xpc/KRXPCCodes.h"

namespace {

// Keys of an event's dictionary.
constexpr const char* kEventDataKey = "eventData";
constexpr const char* kEventKeyKey = "eventKey";
constexpr const char* kEventTimeKey = "eventTimeUs";
constexpr const char* kEventIdKey = "eventID";

// Exports the relay on the service connection without owning it: the relay
// owns the connector, the connector (and its connection) own the exported
// object, so a strong hold here would keep a test's relay alive forever.
// The process's relay lives until the process ends anyway.
class ExportedRelay final : public KRAXPCProtocol {
 public:
  explicit ExportedRelay(std::weak_ptr<KLUMONativeService> relay) : relay_(std::move(relay)) {}

  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    if (auto relay = relay_.lock()) relay->executeRequest(std::move(request), std::move(handler));
  }
  void getVersionWithReply(VersionReply reply) override {
    if (auto relay = relay_.lock()) relay->getVersionWithReply(std::move(reply));
  }

 private:
  std::weak_ptr<KLUMONativeService> relay_;
};

// What a RUM command's handler hands to the waiting thread. Shared by both,
// so it outlives whichever of them finishes first.
struct PendingAnswer {
  korv::foundation::Mutex mutex;
  std::string answer KORV_GUARDED_BY(mutex);
  korv::dispatch::Semaphore done{0};
};

// Marks one event in flight on the relay's group until its handler ran.
class OutstandingEvent {
 public:
  explicit OutstandingEvent(std::shared_ptr<korv::dispatch::Group> group)
      : group_(std::move(group)) {
    group_->enter();
  }
  void done() {
    if (!done_.exchange(true)) group_->leave();
  }

 private:
  std::shared_ptr<korv::dispatch::Group> group_;
  std::atomic<bool> done_{false};
};

std::string describeResponse(const KRXPCResponseRef& response) {
  return response ? response->description() : std::string("(null)");
}

// The response's description as far as a log line shows it.
std::string describeResponseForLog(const KRXPCResponseRef& response) {
  return response ? response->description(KLUMONativeService::kLogDescriptionLimit)
                  : std::string("(null)");
}

std::string describeForLog(const KRXPCRequestRef& request) {
  return request ? request->description(KLUMONativeService::kLogDescriptionLimit)
                 : std::string("(null)");
}

bool refusesSecondHost(const std::string& responseDescription) {
  return responseDescription.find(KLUMONativeService::kSecondHostMarker) != std::string::npos;
}

// Whether a RUM command with `message` stays within the service
// connection's archive limit; logs the refusal of one that does not.
bool fitsServiceConnection(const std::string& message) {
  if (KLUMONativeService::archivedTextSize(message) <=
      korv::ipc::kMaxArchiveSize - KLUMONativeService::kCommandEnvelopeAllowance) {
    return true;
  }
  KRLOG_ERR(
      "sendKRALumoRumCommand:: message of %zu bytes not sent: its archive would exceed the "
      "service connection's limit of %zu bytes",
      message.size(), korv::ipc::kMaxArchiveSize);
  return false;
}

}  // namespace

void KLUMONativeService::initServiceLink() {
  xpcRetryCount.store(0);
  connector_->exportHost(std::make_shared<ExportedRelay>(weak_from_this()));
}

// ---------------------------------------------------------------------------
// Outgoing

void KLUMONativeService::connectToServiceWithCompletion(
    KLUMOServiceConnector::ProxyCompletion completion) {
  std::weak_ptr<KLUMONativeService> weakSelf = weak_from_this();
  // The completion may run twice: once now, and once more from the
  // connection's queue when the request sent through the proxy fails. Each
  // error counts.
  connector_->connect([weakSelf, completion](std::shared_ptr<KRAXPCProtocol> proxy,
                                             std::optional<fnd::Error> error) {
    if (error) {
      if (auto self = weakSelf.lock()) {
        const int64_t count = self->xpcRetryCount.fetch_add(1) + 1;
        if (count >= kMaxConnectionFailures) {
          KRLOG_ERR("KRumApp::XPC retry limit reached. restart service. xpcRetryCount: %d", count);
          self->endProcess(1, ProcessEnd::kAtOnce);
          return;
        }
      }
    }
    if (completion) completion(std::move(proxy), std::move(error));
  });
}

void KLUMONativeService::sendXPCRequest(KRXPCRequestRef request, ResponseHandler handler) {
  connectToServiceWithCompletion(
      [request, handler](std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error> error) {
        if (proxy) {
          KRLOG_DBG("sendXPCRequest: - executeRequest -> %s", describeForLog(request));
          proxy->executeRequest(request, handler);
          return;
        }
        KRLOG_ERR("Connection to service for request %s failed. Error: %s", describeForLog(request),
                  error ? error->description() : std::string("(null)"));
        if (handler)
          handler(KRXPCResponse::initWithResult(KRXPCResultFailure, error, std::nullopt));
      });
}

// ---------------------------------------------------------------------------
// RUM commands and events

bool KLUMONativeService::sendKRALumoRumCommand(std::string message, std::string& response) {
  if (!fitsServiceConnection(message)) {
    // Refused here, before anything is sent: the answer is empty (the
    // extension gets the failure answer) and no connection attempt counts.
    response.clear();
    return false;
  }

  auto pending = std::make_shared<PendingAnswer>();
  // The message moves into the request (a braced list would copy it: its
  // elements are const), and an upload may be many megabytes.
  fnd::Dictionary info;
  info.emplace(KRXPCRequestParamsKey, fnd::Value(std::move(message)));
  KRXPCRequestRef request = KRXPCRequest::initWithTarget(
      KRXPCTargetORQ, KRXPCActionNativeCommandRequest, std::move(info));
  std::weak_ptr<KLUMONativeService> weakSelf = weak_from_this();

  korv::dispatch::globalAsync([weakSelf, request, pending] {
    auto self = weakSelf.lock();
    if (!self) {
      pending->done.signal();
      return;
    }
    // The answer's handler keeps the request's description for its log
    // lines rather than the request, which holds the whole message: the
    // message's memory goes when the client is done with the request, not
    // when the client lets go of the handler.
    self->sendXPCRequest(request, [weakSelf, description = describeForLog(request),
                                   pending](KRXPCResponseRef answer) {
      if (answer && answer->result() == KRXPCResultSuccess) {
        KRLOG_DBG("sendKRALumoRumCommand:: request: %s, success: %d", description, 1);
        const std::string* text = answer->responseInfo() ? fnd::findString(*answer->responseInfo(),
                                                                           KRXPCResponseParamsKey)
                                                         : nullptr;
        korv::foundation::MutexLock lock(pending->mutex);
        pending->answer = text ? *text : std::string();
      } else {
        KRLOG_ERR("sendKRALumoRumCommand::  error in sending config to tray request: %s",
                  description);
        if (refusesSecondHost(describeResponse(answer))) {
          KRLOG_ERR("sendKEventsToLUMO:: Multiple profiles not supported.");
          if (auto owner = weakSelf.lock()) {
            owner->endProcess(1, ProcessEnd::kStopRelayFirst);
          }
        }
      }
      pending->done.signal();
    });
  });

  if (!pending->done.wait(kRumCommandWait, clock())) {
    KRLOG_ERR("sendKRALumoRumCommand:: timeout");
  }
  {
    korv::foundation::MutexLock lock(pending->mutex);
    response = pending->answer;
  }
  return !response.empty();
}

void KLUMONativeService::sendKEventsToLUMO(int64_t eventId, const std::string& eventKey,
                                           const std::string& message) {
  // The time is taken now, when the event happened, not when it is delivered.
  const int64_t nowUs = clock().wallNow().epochMicroseconds();
  fnd::Dictionary event{{kEventDataKey, fnd::Value(message)},
                        {kEventKeyKey, fnd::Value(eventKey)},
                        {kEventTimeKey, fnd::Value(nowUs)},
                        {kEventIdKey, fnd::Value(eventId)}};
  KRXPCRequestRef request =
      KRXPCRequest::initWithTarget(KRXPCTargetORQ, KRXPCActionSendEventsToORQ,
                                   fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(event)}});
  std::weak_ptr<KLUMONativeService> weakSelf = weak_from_this();
  auto outstanding = std::make_shared<OutstandingEvent>(outstandingEvents_);

  korv::dispatch::globalAsync([weakSelf, request, outstanding] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->sendXPCRequest(request, [weakSelf, outstanding](KRXPCResponseRef answer) {
      auto owner = weakSelf.lock();
      if (answer && answer->result() == KRXPCResultSuccess) {
        KRLOG_DBG("sendKEventsToLUMO:: request: %s, success: %d", describeResponseForLog(answer),
                  1);
      } else {
        KRLOG_ERR("sendKEventsToLUMO:: error in sending events to lumo request: %s",
                  describeResponseForLog(answer));
        if (refusesSecondHost(describeResponse(answer))) {
          KRLOG_ERR("sendKEventsToLUMO:: Multiple profiles not supported.");
          if (owner) owner->endProcess(1, ProcessEnd::kStopRelayFirst);
        }
      }
      // Last, so that a waiting entry finds the event's log line written.
      outstanding->done();
    });
  });
}

size_t KLUMONativeService::archivedTextSize(const std::string& text) {
  if (fnd::asciiPrefixLength(text) == text.size()) return text.size();
  return 2 * fnd::utf16Length(text);
}

bool KLUMONativeService::waitForOutstandingEvents(korv::Clock::Duration limit) {
  return outstandingEvents_->wait(limit, clock());
}

// ---------------------------------------------------------------------------
// Incoming (the connection's queue)

void KLUMONativeService::executeRequest(KRXPCRequestRef request, ResponseHandler handler) {
  try {
    // A nil request reads as target 0 and action 0, as messages to nil do.
    const int32_t target = request ? request->xpcTarget() : 0;
    const int32_t action = request ? request->xpcAction() : 0;
    const uint64_t count = xpcMessageCounter.fetch_add(1) + 1;
    KRLOG_DBG("XPC message received. Count: %lu Action: %d", count, action);
    if ((target & KRXPCTargetNativeHost) == 0) return;

    KRLOG_DBG("KLUMONativeXPCHandler:XPC message received. Count:  Action: %d", action);
    const auto reply = [&handler](KRXPCResponseRef response) {
      if (handler) handler(std::move(response));
    };
    switch (action) {
      case KRXPCActionClearLogs:
        KRLOG_INF("KRANative Clear logs command received!!");
        KLogger::getInstance().forceCleanUp();
        reply(KRXPCResponse::initWithResult(KRXPCResultSuccess));
        return;
      case KRXPCActionNativeHostStop:
        KRLOG_INF("KRANative stop command received!!");
        exitCallFromORQ.store(true);
        // The reply is written to the socket on this thread before the
        // process ends, so the service learns that the stop was taken.
        reply(KRXPCResponse::initWithResult(KRXPCResultSuccess));
        endProcess(1, ProcessEnd::kStopRelayFirst);
        return;
      default:
        KRLOG_ERR("Received unknown XPC request %s", describeForLog(request));
        reply(KRXPCResponse::initWithResult(KRXPCResultFailure, KRXPCUnknownRequestError()));
        return;
    }
  } catch (const std::exception& e) {
    KRLOG_ERR("executeRequest: exception: %s", e.what());
  }
}

void KLUMONativeService::getVersionWithReply(VersionReply reply) {
  if (!reply) return;
  const std::string version =
      korv::bundle::MainBundle::infoString("CFBundleVersion").value_or("(null)");
  // NSDate's description: UTC with the offset spelled out.
  const std::string now =
      Poco::DateTimeFormatter::format(clock().wallNow(), "%Y-%m-%d %H:%M:%S +0000");
  reply(KRUtils::Logging::formatPrintf("Sending from ORQ:%s on time: %s", version, now));
}
