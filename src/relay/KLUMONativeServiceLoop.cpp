// The relay loop: construction, run, one message through the pipeline, the
// per-minute throttle, the stop path and the end of the process.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

#include "events/KREvents.h"
#include "logging/KLogger.h"
#include "platform/foundation/NoDestructor.h"
#include "relay/KLUMONativeService.h"
#include "relay/KLUMOXPCServiceConnector.h"
#include "utils/LoggingHooks.h"

namespace {

// The throttle's window belongs to the process, not to an instance: the
// first check ever fixes its start, and a new window opens at the first
// check 60 seconds or more after the start. Main thread only.
struct ThrottleWindow {
  bool firstCallDone = false;
  bool started = false;
  korv::Clock::TimePoint start{};
  Poco::Timestamp wallStart{0};
};

ThrottleWindow& throttleWindow() {
  static ThrottleWindow window;
  return window;
}

std::string rfc1036(const Poco::Timestamp& t) {
  return Poco::DateTimeFormatter::format(t, Poco::DateTimeFormat::RFC1036_FORMAT);
}

// True when strictly more than `seconds` passed; an interval too large for
// the clock's range never elapses.
bool moreThanSeconds(korv::Clock::Duration elapsed, uint64_t seconds) {
  const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (seconds > static_cast<uint64_t>(INT64_MAX / 1000000)) return false;
  return elapsedUs > static_cast<int64_t>(seconds) * 1000000;
}

}  // namespace

KLUMONativeService::KLUMONativeService(int inputFd, int outputFd, bool ownsDescriptors,
                                       std::shared_ptr<KLUMOServiceConnector> connector,
                                       std::shared_ptr<KLUMOHostEnvironment> environment,
                                       korv::Clock* clock)
    : inputFd_(inputFd),
      outputFd_(outputFd),
      ownedInput_(ownsDescriptors ? inputFd : -1),
      ownedOutput_(ownsDescriptors && outputFd != inputFd ? outputFd : -1),
      connector_(std::move(connector)),
      environment_(std::move(environment)),
      clock_(clock) {}

KLUMONativeService::~KLUMONativeService() {
  // A connection keeps itself open until it is ended; without the relay
  // nobody would use it again.
  connector_->disconnect();
  ownedInput_.reset();
  ownedOutput_.reset();
}

std::shared_ptr<KLUMONativeService> KLUMONativeService::sharedInstance() {
  // Never destroyed: an abandoned reader or a late service thread may still
  // use it while the process exits.
  static korv::foundation::NoDestructor<std::shared_ptr<KLUMONativeService>> instance([] {
    std::shared_ptr<KLUMONativeService> relay(new KLUMONativeService(
        STDIN_FILENO, protectStandardOutput(), false, std::make_shared<KLUMOXPCServiceConnector>(),
        KLUMOHostEnvironment::system(), nullptr));
    relay->initServiceLink();
    return relay;
  }());
  return *instance;
}

std::shared_ptr<KLUMONativeService> KLUMONativeService::create(
    int inputFd, int outputFd, std::shared_ptr<KLUMOServiceConnector> connector,
    std::shared_ptr<KLUMOHostEnvironment> environment, korv::Clock* clock) {
  std::shared_ptr<KLUMONativeService> relay(new KLUMONativeService(
      inputFd, outputFd, true, std::move(connector), std::move(environment), clock));
  relay->initServiceLink();
  return relay;
}

korv::Clock& KLUMONativeService::clock() const {
  return clock_ ? *clock_ : korv::Clock::get();
}

void KLUMONativeService::resetThrottleWindow() {
  throttleWindow() = ThrottleWindow{};
}

void KLUMONativeService::run() {
  // Kept whole: the host's turn, its steps in order (verify, read, policy deadline, wait).
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  KRLOG_DBG("KRumApp::run:: Started Native App");
  korv::Clock& clk = clock();
  auto lastVerification = clk.now();
  auto lastPolicyFetch = lastVerification;
  quitEvent.reset();
  bool firstTurn = true;

  // The watch may fire on another thread at any time (or at once, when the
  // service is not running); the stop path is safe from any thread.
  std::weak_ptr<KLUMONativeService> weakSelf = weak_from_this();
  startORQMonitoring([weakSelf] {
    if (auto self = weakSelf.lock()) {
      self->exitCallFromORQ.store(true);
      self->onServiceStop();
    }
  });

  for (;;) {
    const auto turnTime = clk.now();
    if (firstTurn || turnTime - lastVerification >= kReverifyPeriod) {
      if (!verifyCallerProcess()) break;
      lastVerification = turnTime;
      KRLOG_DBG("browser verification done");
      firstTurn = false;
    }

    bool policyCheck = true;
    if (!canReadRumMessage()) {
      KRLOG_DBG("KRumApp::run:: Unable to read rum message for extension");
      if (!throttleLimitReached) {
        sendKEventsToLUMO(korv::events::na_rum_message_throttle,
                          std::string(korv::events::kKeyReason), "");
        throttleLimitReached = true;
      }
    } else {
      std::string command;
      bool extensionExit = false;
      if (processRumMessages(command, extensionExit)) {
        if (command == "policyfetch") lastPolicyFetch = clk.now();
      } else if (extensionExit) {
        KRLOG_INF("KRumApp::run:: Native App Read fail. Exit Native App");
        break;
      } else {
        KRLOG_WAR("KRumApp::run:: Invalid RUM message received and dropped. Continuing operation.");
        policyCheck = false;
      }
    }

    if (policyCheck && policy_fetch_interval != 0 &&
        moreThanSeconds(clk.now() - lastPolicyFetch, policy_fetch_interval)) {
      KRLOG_WAR(
          "KRumApp::run:: The Native App did not receive 'policyfetch' within the specified "
          "interval of %d seconds. Exiting.",
          policy_fetch_interval);
      break;
    }

    if (clk.waitFor(quitEvent, kTurnWait)) break;
  }

  if (!exitCallFromORQ.load()) {
    sendKEventsToLUMO(korv::events::na_rum_klumoapplication_exit,
                      std::string(korv::events::kKeyNone), "");
  }
  KRLOG_DBG("KRumApp::run:: Stopped Native App");
}

namespace {

// Gives the memory a large turn freed back to the system when the turn
// ends. The allocator keeps freed blocks for reuse and raises the size it
// maps blocks from the system for after each large one it frees, so the
// copies of a large message would otherwise stay with the process until
// it ends.
class ReturnMemoryAfterTurn {
 public:
  explicit ReturnMemoryAfterTurn(size_t messageSize)
      : large_(messageSize >= KLUMONativeService::kReturnMemoryAfter) {}
  ~ReturnMemoryAfterTurn() {
    if (large_) ::malloc_trim(0);
  }
  ReturnMemoryAfterTurn(const ReturnMemoryAfterTurn&) = delete;
  ReturnMemoryAfterTurn& operator=(const ReturnMemoryAfterTurn&) = delete;

 private:
  const bool large_;
};

}  // namespace

bool KLUMONativeService::processRumMessages(std::string& command, bool& extensionExit) {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  std::string message = readRumMessage();
  const ReturnMemoryAfterTurn returnMemory(message.size());
  if (message.empty()) {
    sendKEventsToLUMO(korv::events::na_rum_message_empty_read, std::string(korv::events::kKeyId),
                      "");
    sendMessageToExtension("Failure: Rum message read failed.");
    extensionExit = true;
    return false;
  }
  if (!validateAndParseExtensionPayload(message, command)) return false;

  std::string response;
  // The message is not needed here any more: it moves on into the request.
  if (!sendRumMsgAndProcessResp(std::move(message), response)) return true;

  // The allow-list comes with the service's answer, so the caller can only
  // be checked after the message was forwarded.
  if (isAllowedExtensionID()) {
    sendMessageToExtension(response);
    return true;
  }
  sendKEventsToLUMO(korv::events::na_rum_extension_id_validation_fail,
                    std::string(korv::events::kKeyId), "");
  return false;
}

bool KLUMONativeService::canReadRumMessage() {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  ThrottleWindow& window = throttleWindow();
  korv::Clock& clk = clock();
  const auto now = clk.now();
  const Poco::Timestamp wallNow = clk.wallNow();
  if (!window.firstCallDone) {
    window.firstCallDone = true;
    window.start = now;
    window.wallStart = wallNow;
  }
  const auto elapsed = now - window.start;
  KRLOG_DBG("KRumApp::canReadRumMessage,currTime: %s", rfc1036(wallNow));

  if (!(elapsed < kThrottleWindow && window.started)) {
    if (window.started) {
      KRLOG_DBG(
          "KRumApp::canReadRumMessage: last minute elapsed. Total readRumMsgCount:%d and "
          "droppedRumMsgCount: %d",
          readRumMsgCount, droppedRumMsgCount);
    }
    throttleLimitReached = false;
    readRumMsgCount = 0;
    droppedRumMsgCount = 0;
    window.start = now;
    window.wallStart = wallNow;
    window.started = true;
    KRLOG_DBG("KRumApp::canReadRumMessage, lastResetTime: %s", rfc1036(window.wallStart));
  }

  if (readRumMsgCount < throttleCnt) {
    ++readRumMsgCount;
    KRLOG_DBG("KRumApp::canReadRumMessage: readRumMsgCount: %d", readRumMsgCount);
    return true;
  }
  ++droppedRumMsgCount;
  KRLOG_DBG("KRumApp::canReadRumMessage: read counts have been increased from throttle limit.");
  KRLOG_DBG("KRumApp::canReadRumMessage: droppedRumMsgCount: %d", droppedRumMsgCount);
  return false;
}

bool KLUMONativeService::startORQMonitoring(std::function<void()> onServiceGone) {
  return environment_->watchService(std::move(onServiceGone));
}

void KLUMONativeService::onServiceStop() {
  KRLOG_INF("KRumApp::onServiceStop called");
  KRLOG_INF("KRumApp::onServiceStop, got shutdown call from ORQ.");
  quitEvent.set();
  rpcStopServerCall.store(true);
}

// ---------------------------------------------------------------------------
// The end of the process

void KLUMONativeService::setProcessExit(ProcessExit exit) {
  korv::foundation::MutexLock lock(processExitMutex_);
  processExit_ = exit ? std::move(exit) : ProcessExit(&KLUMONativeService::terminateProcess);
}

void KLUMONativeService::endProcess(int status, ProcessEnd how) {
  // The first thread to get here ends the process; one that comes later
  // (a stop racing the fifth failure) finds it ending and leaves it be.
  if (processEnding_.exchange(true)) return;
  // Recorded before the stop, so that the entry, once the loop ended
  // because of it, ends with this status instead of a normal 0.
  pendingExitStatus_.store(status);
  if (how == ProcessEnd::kStopRelayFirst) onServiceStop();
  ProcessExit exit;
  {
    korv::foundation::MutexLock lock(processExitMutex_);
    exit = processExit_;
  }
  exit(status);
}

void KLUMONativeService::terminateProcess(int status) {
  KLogger::getInstance().destroy();
  std::fflush(stderr);
  ::_exit(status);
}
