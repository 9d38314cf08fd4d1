// KLUMONativeService: the relay between the browser extension and the
// monitoring service. One instance per process (sharedInstance, with the
// XPC connector and the system's environment); tests build fresh ones with
// create() and their own channel, clock, connector and environment. The
// relay's operations are its own; what it reaches through the two seams is
// the transport (KLUMOServiceConnector hands out the service's proxy) and
// the processes around it (KLUMOHostEnvironment).
//
// Road of one message (one turn of run, on the main thread):
//
//   run ── verifyCallerProcess (first turn, then every 15 min)
//    │
//    ├─ canReadRumMessage ── NO ─▶ throttle event once per window
//    │
//    └─ processRumMessages
//         readRumMessage ──▶ reader task: readRumMessageOnThread (one frame)
//         validateAndParseExtensionPayload (check, record version, rewrite)
//         sendRumMsgAndProcessResp ──▶ RUM command, then the RUM policy
//         isAllowedExtensionID ──▶ sendMessageToExtension (one frame out)
//    then: policy-fetch gap check, wait up to 1000 ms on quitEvent
//
// Implementation is split by concern:
//   KLUMONativeServiceChannel.cpp  frames in and out, the reader task
//   KLUMONativeServiceLoop.cpp     construction, run, the pipeline, throttle,
//                                  stop, and the end of the process
//   KLUMONativeServicePayload.cpp  payload validation, version bookkeeping
//   KLUMONativeServicePolicy.cpp   the service's answer and the RUM policy
//   KLUMONativeServiceCaller.cpp   caller identifier and allow-list
//   KLUMONativeServiceLink.cpp     RUM commands and events over the connector,
//                                  the failure count, the service's requests
//   KLUMONativeServiceBrowser.cpp  the parent-browser check
//
// Threads: the main thread owns the object and runs everything except
//   - the reader task (one per readRumMessage, on the global dispatch queue),
//     which reads the input descriptor and max_payload_size and raises
//     events;
//   - the stop path (onServiceStop), called from the service watch's or the
//     connection's threads: it touches only quitEvent (thread-safe) and the
//     atomic rpcStopServerCall; exitCallFromORQ is set there too (atomic);
//   - the sends on the global queue and their completions, which update the
//     atomics xpcRetryCount and xpcMessageCounter and the group of events in
//     flight (thread-safe);
//   - the service's requests (executeRequest, getVersionWithReply), which
//     arrive on the connection's queue and touch only xpcMessageCounter and
//     the stop path. The connector and the environment are set before any
//     thread starts and are themselves thread-safe.
// max_payload_size is read by the reader task while the main thread may
// only write it between reads (the policy is applied after readRumMessage
// returned), so it is atomic as well. Everything else is main-thread state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Event.h>
#include <Poco/JSON/Object.h>
#include <Poco/Timestamp.h>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/SequenceChecker.h"
#include "relay/KLUMOHostEnvironment.h"
#include "relay/KLUMOServiceConnector.h"
#include "xpc/KRAXPCProtocol.h"

class KRProcessSigningInfo;

class KLUMONativeService : public KRAXPCProtocol,
                           public std::enable_shared_from_this<KLUMONativeService> {
 public:
  // Default RUM policy values until the service's policy says otherwise.
  static constexpr uint64_t kDefaultThrottleCnt = 20;          // messages per minute
  static constexpr uint64_t kDefaultPolicyFetchInterval = 20;  // seconds
  static constexpr uint64_t kDefaultMaxPayloadSize = 131072;   // 128 KiB
  // Channel.
  static constexpr std::chrono::milliseconds kReadPass{1000};  // one poll per second
  static constexpr int kMaxReadPasses = 1800;                  // 30 minutes of silence
  static constexpr int kJoinAttempts = 3;
  static constexpr std::chrono::milliseconds kJoinWait{2000};
  static constexpr size_t kLogChunkLength = 3986;                // fits a 4096-byte record
  static constexpr uint64_t kMaxOutboundLength = 4294967295ull;  // what the 32-bit prefix holds
  // Loop.
  static constexpr std::chrono::milliseconds kTurnWait{1000};  // at most one frame a second
  static constexpr std::chrono::minutes kReverifyPeriod{15};
  static constexpr std::chrono::seconds kThrottleWindow{60};
  // A turn with a message at least this large gives the memory it freed
  // back to the system when it ends (the allocator would keep it): well
  // above the default payload limit, so ordinary turns do not pay for it.
  static constexpr size_t kReturnMemoryAfter = 1024 * 1024;  // 1 MiB

  // The process's instance: frames on standard input and on the descriptor
  // protectStandardOutput() took, the XPC connector
  // (KLUMOXPCServiceConnector), the system's environment, the process-wide
  // clock. Created on first call, never destroyed.
  static std::shared_ptr<KLUMONativeService> sharedInstance();

  // A fresh instance that owns `inputFd` and `outputFd` (closed when the
  // last reference goes, which may be an abandoned reader task), reaches the
  // service through `connector` and the processes around it through
  // `environment` (neither null). It exports itself through the connector.
  // Its waits use `clock` (nullptr: the process-wide clock).
  static std::shared_ptr<KLUMONativeService> create(
      int inputFd, int outputFd, std::shared_ptr<KLUMOServiceConnector> connector,
      std::shared_ptr<KLUMOHostEnvironment> environment, korv::Clock* clock = nullptr);
  ~KLUMONativeService();
  KLUMONativeService(const KLUMONativeService&) = delete;
  KLUMONativeService& operator=(const KLUMONativeService&) = delete;

  // Standard output belongs to the frames. The first call duplicates
  // descriptor 1 to a private close-on-exec descriptor for the frames and
  // points descriptor 1 at standard error, so a stray print of any library
  // lands on standard error instead of corrupting a frame. Later calls
  // return the same descriptor. -1 when descriptor 1 could not be taken.
  static int protectStandardOutput();

  // ---- Entry (Part of the start-up) ----
  static bool parseCallerID(std::string& text);
  void setCallerId(const std::string& argument);

  // ---- Loop ----
  void run();
  bool processRumMessages(std::string& command, bool& extensionExit);
  bool canReadRumMessage();
  void onServiceStop();
  uint64_t getExtensionVersion() const { return cachedExtensionVersion; }
  // The throttle's window is process-wide; tests start each case afresh.
  static void resetThrottleWindow();

  // ---- Channel ----
  std::string readRumMessage();
  std::string readRumMessageOnThread();
  void sendMessageToExtension(const std::string& message);

  // ---- Payload ----
  bool validateAndParseExtensionPayload(std::string& rumMessage, std::string& command);
  void setNativeAppExtensionVersion(Poco::JSON::Object::Ptr request);
  // The request half of the check: the request in `text` (the message's
  // "text"), its command handed back, its version recorded, the command
  // judged. Its rewrite, or nothing when it is refused (the refusal is
  // logged). Throws what the JSON library throws for a text it refuses.
  std::optional<std::string> checkRequest(const std::string& text, std::string& command);

  // ---- Service answer and RUM policy ----
  // `message` moves on into the request: a caller that is done with it (the
  // loop) moves it in rather than copying an upload of many megabytes.
  bool sendRumMsgAndProcessResp(std::string message, std::string& response);
  bool parseLumoResponse(const std::string& response);
  bool parseAllowedExtensions(const Poco::JSON::Object::Ptr& rumPolicy);
  bool getThrottleLimit(const Poco::JSON::Object::Ptr& rumPolicy);
  void getMaxPayloadSize(const Poco::JSON::Object::Ptr& rumPolicy);
  void getPolicyFetchInterval(const Poco::JSON::Object::Ptr& rumPolicy);
  bool createFailureRespForExtension(std::string& response);

  // ---- Caller checks ----
  bool isAllowedExtensionID() const;
  // Checks the process that started the host (the environment's
  // parentProcess) with verifyCallerProcessWithPid.
  bool verifyCallerProcess();

  // Checks the parent browser's executable at `parentPath`: signature intact,
  // chain trusted, Chrome or Edge with its maker's team.
  bool verifyCallerProcessAtPath(const std::string& parentPath);
  // Checks the running image of process `pid` (what verifyCallerProcess
  // does for the parent): the bytes that run, pinned by the process's start
  // time, against the signature beside the path they were started from. An
  // image root deleted and replaced under a path root alone controls (a
  // browser updated while it runs) is judged by the file now at that path
  // and its signature. Any other image that is no longer the file at its
  // path fails as an executable changed after signing (event 2844673
  // alone); a hidden image fails with the events of an unsigned parent. A
  // process that no longer exists fails silently, as an empty path does.
  bool verifyCallerProcessWithPid(pid_t pid);
  // The part both share: `info` (null when the code cannot be had) and the
  // chain evaluation of that same code.
  bool verifyCallerSigning(const std::shared_ptr<KRProcessSigningInfo>& info,
                           const std::function<bool()>& chainTrusted);
  // The end of a failed check: its log line and event 2844673; false.
  bool callerRefused();

  // ---- Service link ----
  // How long the main thread waits for a RUM command's answer.
  static constexpr std::chrono::seconds kRumCommandWait{5};
  // Connection failures in the life of the process; the 5th ends it.
  static constexpr int64_t kMaxConnectionFailures = 5;
  // What the service puts in a failure answer to a second host of the same
  // browser.
  static constexpr const char* kSecondHostMarker = "<NativeAppExistWithSameParent>";

  // Descriptions of requests and responses in log lines are built no
  // further than a log record reaches (its 4096 bytes): an upload's text
  // may be tens of megabytes.
  static constexpr size_t kLogDescriptionLimit = 4096;
  // A RUM command's archive is its message's text plus the envelope around
  // it (keys, class names, the bundle identifier, the property list's
  // tables): about 1 KiB. A message whose text leaves less than this
  // allowance under the connection's archive limit is refused before it is
  // sent, because the service would refuse the frame and end a healthy
  // connection, which would count as a connection failure.
  static constexpr size_t kCommandEnvelopeAllowance = 64 * 1024;
  // The bytes `text` takes in an archive: its length when it is ASCII,
  // otherwise two bytes for each UTF-16 code unit (property lists store
  // such strings as UTF-16). A byte that starts no well-formed UTF-8
  // sequence counts as one unit, which is never less than what the archive
  // stores (it refuses such text).
  static size_t archivedTextSize(const std::string& text);

  // Sends the rewritten extension message from the global queue and waits
  // up to 5 s; true with a non-empty answer. `message` moves into the
  // request (an upload may be many megabytes).
  bool sendKRALumoRumCommand(std::string message, std::string& response);
  // Fire and forget, from the global queue.
  void sendKEventsToLUMO(int64_t eventId, const std::string& eventKey, const std::string& message);
  // The connector's proxy, with the failure count: every error counts, the
  // fifth ends the process.
  void connectToServiceWithCompletion(KLUMOServiceConnector::ProxyCompletion completion);
  // Hands the request to the service's proxy; without one, `handler` gets
  // a failure response with the connection's error.
  void sendXPCRequest(KRXPCRequestRef request, ResponseHandler handler);
  // KRAXPCProtocol: the service's requests (clear logs, stop) and its
  // version question. Run on the connection's queue.
  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override;
  void getVersionWithReply(VersionReply reply) override;
  // Starts the service watch (the environment's).
  bool startORQMonitoring(std::function<void()> onServiceGone);

  // Waits up to `limit` on the relay's clock until every event sent so far
  // was answered or failed; true when none is left. The entry gives the
  // events raised on the way out (the exit event) this long to arrive.
  bool waitForOutstandingEvents(korv::Clock::Duration limit);

  // ---- The end of the process ----
  // The one way the process ends from another thread: the stop command and
  // a refused second host (which stop the relay first), and the fifth failed
  // connection (which does not). In this order, each once however many
  // threads get here: the status is recorded for the entry
  // (pendingExitStatus), the relay is told to stop (onServiceStop) when
  // `how` says so, and the process ends through the ProcessExit.
  enum class ProcessEnd { kStopRelayFirst, kAtOnce };
  void endProcess(int status, ProcessEnd how);

  // How the process ends. Default (and for a null `exit`):
  // terminateProcess. Tests replace it to observe the ending; set it before
  // the first request.
  using ProcessExit = std::function<void(int status)>;
  void setProcessExit(ProcessExit exit);

  // Ends the process now with `status`, without static destructors: once the
  // relay ran, connection queues, the global queue and perhaps an abandoned
  // reader are alive and may log at any moment, and exit() would run the
  // destructors (the logger's among them) under their feet. Closes the log
  // and flushes standard error first; frames go out with write(2),
  // unbuffered. The entry ends this way too.
  [[noreturn]] static void terminateProcess(int status);

  // The status another thread is ending the process with (see endProcess),
  // or -1. The relay loop may end because of that stop before the other
  // thread ended the process; the entry then ends with this status too
  // instead of a normal 0.
  int pendingExitStatus() const { return pendingExitStatus_.load(); }

  // ---- Fields (declaration order of the relay's state) ----
  std::vector<std::string> allowedExtensionIDs;
  Poco::Event quitEvent{Poco::Event::EVENT_AUTORESET};
  bool isNativeAppFirstCall = true;
  std::atomic<bool> rpcStopServerCall{false};
  bool forcePolicyUpdate = true;
  std::atomic<bool> exitCallFromORQ{false};
  bool throttleLimitReached = false;
  std::atomic<int64_t> xpcRetryCount{0};
  uint64_t throttleCnt = kDefaultThrottleCnt;
  uint64_t policy_fetch_interval = kDefaultPolicyFetchInterval;
  std::atomic<uint64_t> max_payload_size{kDefaultMaxPayloadSize};
  uint64_t readRumMsgCount = 0;
  uint64_t droppedRumMsgCount = 0;
  std::atomic<uint64_t> xpcMessageCounter{0};
  uint64_t policyVersion = 0;
  uint64_t cachedExtensionVersion = 0;
  std::optional<std::string> callerId;

  korv::Clock& clock() const;

 private:
  KLUMONativeService(int inputFd, int outputFd, bool ownsDescriptors,
                     std::shared_ptr<KLUMOServiceConnector> connector,
                     std::shared_ptr<KLUMOHostEnvironment> environment, korv::Clock* clock);
  // The second half of construction, once a shared_ptr owns the instance:
  // the connector exports the relay through an adaptor that holds it weakly.
  void initServiceLink();

  const int inputFd_;
  const int outputFd_;
  // What the instance closes when it goes: create()'s descriptors (one
  // handle when both are the same); the process's instance owns none.
  korv::foundation::FileHandle ownedInput_;
  korv::foundation::FileHandle ownedOutput_;
  // The main thread's: checked at the top of the loop, the pipeline and
  // every write to standard output (the functions the comment at the top
  // gives to the main thread; a test's thread is its main thread).
  KORV_SEQUENCE_CHECKER(mainSequence_);
  // The service connection; connects on the first request.
  const std::shared_ptr<KLUMOServiceConnector> connector_;   // never null
  const std::shared_ptr<KLUMOHostEnvironment> environment_;  // never null
  korv::Clock* clock_;                                       // nullptr: korv::Clock::get()
  // One enter per event handed to the global queue, one leave when its
  // handler ran. Shared with those handlers, which may outlive the relay.
  const std::shared_ptr<korv::dispatch::Group> outstandingEvents_ =
      std::make_shared<korv::dispatch::Group>();
  mutable korv::foundation::Mutex processExitMutex_;
  ProcessExit processExit_ KORV_GUARDED_BY(processExitMutex_){
      &KLUMONativeService::terminateProcess};
  std::atomic<int> pendingExitStatus_{-1};
  std::atomic<bool> processEnding_{false};  // set by the first endProcess
};
