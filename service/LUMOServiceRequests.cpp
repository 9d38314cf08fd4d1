// The host's side of the service: the requests a host sends on its
// connection (the version question, RUM commands, events), the checks of
// its caller before either of the last two, and their answers. Connections
// are admitted and set up in LUMOServiceController.cpp.
#include <fmt/format.h>

#include <chrono>

#include "HostSession.h"
#include "LUMOServiceController.h"
#include "ServiceLog.h"
#include "events/KREvents.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"

namespace korv::service {

namespace {

// Every result 0 answer in this file is built here, so the error passed in is what tells the host
// the cause. The rate-limit refusals in recordEvent don't use it because they carry a result code
// of their own.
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
  // With no delay the handler runs before this function returns, on the caller's own thread.
  if (delayMs == 0) {
    handler(std::move(value));
    return;
  }
  // The sleep holds a global-queue worker for the whole delay, so the lambda has to own both
  // handler and value: the request that made them has long returned. Captures are const in a
  // lambda that isn't mutable, hence the value is passed on without a move.
  korv::dispatch::globalAsync([delayMs, handler = std::move(handler), value = std::move(value)] {
    korv::Clock::get().sleepFor(std::chrono::milliseconds(delayMs));
    handler(value);
  });
}

}  // namespace

void LUMOServiceController::answerVersion(KRAXPCProtocol::VersionReply reply) {
  // Returning without calling the reply leaves the host's question open. That is the purpose of
  // this switch, and no other path in this file drops its handler.
  if (!options_.answerHandshake) {
    ServiceLog::info("version question left unanswered (--no-handshake)");
    return;
  }
  // An unset delay counts as 0, which takes the immediate branch of replyAfter.
  replyAfter(options_.handshakeDelayMs.value_or(0), std::move(reply),
             std::optional<std::string>(versionText()));
}

// Works through the caller's checks from cheap to costly: the test switch, then the host-group
// verdict already stored in the session, then the signature. A caller that didn't connect with the
// host group is turned down before its executable is ever examined.
bool LUMOServiceController::callerIdentified(HostSession& session, int32_t action) {
  if (options_.allowUnsignedHosts) return true;
  std::string why;
  if (!session.verified) {
    why = fmt::format("the caller did not connect with the host group {}", options_.hostGroup);
  } else {
    // The optional separates "not checked yet" from a verdict, and false is kept just like true,
    // so a failed caller isn't examined again on this connection. With the signature check
    // switched off, the stored verdict is simply true.
    if (!session.identified) {
      session.identified = !options_.checkSignature || callerCheck_(session.token());
    }
    if (*session.identified) return true;
    why = "the caller is not signed by the maker's team";
    registry_.setUnverified(session.id(), "unsigned");
  }
  // The counter rises on each refusal while the log gets a line only at certain counts. A caller
  // that keeps asking can't flood the log, yet the line still shows the running total.
  if (isPowerOfTen(++session.unidentifiedRequests)) {
    ServiceLog::error("host pid {} uid {} gid {}: {} refused: {} (refusal {} on this connection)",
                      session.pid(), session.token().euid(), session.token().egid(),
                      KRXPCActionName(action), why, session.unidentifiedRequests);
  }
  return false;
}

void LUMOServiceController::handleRequest(HostSession& session, KRXPCRequestRef request,
                                          KRAXPCProtocol::ResponseHandler handler) {
  const HostRegistry::ConnectionId id = session.id();
  const pid_t pid = session.pid();
  if (!request) {
    ServiceLog::error("host pid {}: request is not a KRXPCRequest", pid);
    handler(failure(malformed("no request record")));
    return;
  }
  // This is a bit test and not an equality: a target of 0xA0 also counts as ours, because it
  // contains the 0x20 bit.
  const bool forUs = (request->xpcTarget() & KRXPCTargetORQ) != 0;
  const int32_t action = request->xpcAction();
  if (forUs &&
      (action == KRXPCActionNativeCommandRequest || action == KRXPCActionSendEventsToORQ)) {
    // Identity is settled before the registry is asked, so an unidentified caller gets 11006 even
    // if the second-host rule would refuse it as well. The request and event counters below rise
    // only for callers that pass both checks.
    if (!callerIdentified(session, action)) {
      // The answer must be handed over before close(id), since a closed connection could no longer
      // carry it.
      handler(failure(
          fnd::Error::withDescription(KRXPCErrorDomain, kErrorUnidentifiedCaller,
                                      "The caller is not a host signed by the maker's team.")));
      // The verdict is final: the connection has nothing more to ask.
      close(id);
      return;
    }
    if (registry_.isRefused(id)) {
      ServiceLog::info("host pid {}: {} refused, same parent as a connected host", pid,
                       KRXPCActionName(action));
      handler(failure(sameParent()));
      return;
    }
    if (action == KRXPCActionNativeCommandRequest) {
      registry_.countRequest(id);
      answerRumCommand(id, pid, *request, std::move(handler));
    } else {
      registry_.countEvent(id);
      recordEvent(session, *request, std::move(handler));
    }
    return;
  }
  // Reached for a target without our bit as well as for an action other than the two above. The
  // caller isn't identified on this path, so such a request neither triggers the signature check
  // nor closes the connection.
  ServiceLog::error("host pid {}: unknown request {}", pid, request->description());
  handler(failure(KRXPCUnknownRequestError()));
}

void LUMOServiceController::answerRumCommand(HostRegistry::ConnectionId, pid_t pid,
                                             const KRXPCRequest& request,
                                             KRAXPCProtocol::ResponseHandler handler) {
  // A missing info dictionary, a missing key and a value of another type all end as a null pointer
  // and share one refusal. The text itself is used only for its size, so the answer doesn't depend
  // on what the command says.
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
  // Tested after the message check, so a malformed command still gets 11002 under this switch.
  if (options_.failRum) {
    response = failure(fnd::Error::withDescription(KRXPCErrorDomain, KRXPCErrorUnknownRequest,
                                                   "RUM commands fail on purpose (--fail-rum)."));
  } else {
    // One load: the answer is the policy current when the command came.
    const auto answer = policy_.load(std::memory_order_acquire);
    response = std::make_shared<KRXPCResponse>(
        KRXPCResultSuccess, std::nullopt,
        fnd::Dictionary{{KRXPCResponseParamsKey, fnd::Value(answer->answerText)}});
  }
  // The configured delay applies to the deliberate failure as well as to the policy answer; the
  // malformed answer above goes out at once.
  replyAfter(options_.rumDelayMs, std::move(handler), std::move(response));
}

// An event passes the rate budget, the shape check and the byte budget, in that order, before it
// is written to the file and then copied to the journal. Each step that fails answers the host and
// returns, so the handler runs once on every path.
void LUMOServiceController::recordEvent(HostSession& session, const KRXPCRequest& request,
                                        KRAXPCProtocol::ResponseHandler handler) {
  const pid_t pid = session.pid();
  const uid_t uid = session.token().euid();
  // Holds the handler by reference, which is sound only because it is called before recordEvent
  // returns. Don't pass this lambda to a queue.
  auto refuse = [&handler](const char* why) {
    handler(std::make_shared<KRXPCResponse>(
        KRXPCResultRateLimit,
        fnd::Error::withDescription(KRXPCErrorDomain, kErrorRateLimited, why)));
  };
  // Charged before the parameters are looked at, so malformed events use up the user's rate too.
  // The key is the uid and not the session, which is how several connections of one user share a
  // budget.
  if (eventBudgets_.takeEvent(uid) != UserEventBudgets::Verdict::Taken) {
    const uint64_t refused = eventBudgets_.droppedOf(uid).overRate;
    if (isPowerOfTen(refused)) {
      ServiceLog::error(
          "host pid {} uid {}: event refused, over {} at once and one every {} s for this user "
          "(refusal {} of this user)",
          pid, uid, kEventBurstPerUser, kEventRefillInterval.count(), refused);
    }
    refuse("Too many events from this user.");
    return;
  }
  const fnd::Dictionary* params =
      request.requestInfo() ? fnd::findDictionary(*request.requestInfo(), KRXPCRequestParamsKey)
                            : nullptr;
  auto event = params ? EventsFile::fromParams(*params)
                      : korv::Failure{"\"KRXPCRequestParamsKey\" is missing or not a dictionary"};
  if (!event) {
    ServiceLog::error("host pid {}: malformed event: {}", pid, event.error());
    handler(failure(malformed(event.error())));
    return;
  }
  // Without an open events file the event is still logged, sent to the journal and answered with
  // success; only the line and its byte charge fall away.
  const bool recorded = events_ && events_->isOpen();
  const std::string line = recorded ? EventsFile::formatLine(*event, pid, uid) + "\n" : "";
  // The line is formatted first because its exact size, newline included, is what gets charged.
  // The && keeps the byte budget untouched when there is no file.
  if (recorded && eventBudgets_.takeBytes(uid, line.size()) != UserEventBudgets::Verdict::Taken) {
    const uint64_t refused = eventBudgets_.droppedOf(uid).overShare;
    if (isPowerOfTen(refused)) {
      ServiceLog::error(
          "host pid {} uid {}: event refused, this user's share of the events file ({} bytes a "
          "day) is used up (refusal {} of this user)",
          pid, uid, eventBudgets_.bytesPerDay(), refused);
    }
    refuse("This user's share of the events file is used up for today.");
    return;
  }
  // Written before the append, so the log names the event even if the file then refuses it.
  ServiceLog::info("host pid {} uid {}: event {} ({})", pid, uid, event->eventId,
                   korv::events::nameOf(event->eventId));
  if (recorded && !events_->appendLine(line)) {
    // Saying yes to an event we could not keep would lose it silently.
    handler(failure(fnd::Error::withDescription(KRXPCErrorDomain, kErrorMalformedRequest,
                                                "The event could not be recorded.")));
    return;
  }
  // The journal's copy is extra: whether it went or not, the event stands.
  journal_.send({*event, pid, uid, registry_.parentExecutableOf(session.id())});
  handler(std::make_shared<KRXPCResponse>(KRXPCResultSuccess));
}

}  // namespace korv::service
