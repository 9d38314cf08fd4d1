// LUMOServiceController: the reference monitoring service the host talks
// to. It publishes "com.korvane.LUMOServiceController", exports XPCProtocol
// on every connection, and keeps the host-facing contract:
//
//   getVersionWithReply:                 a version text (late or never under
//                                        the test switches)
//   executeRequest: target 0x20, 7000    RUM command: result 1 and the policy
//                                        answer under "KRXPCResponseParamsKey"
//   executeRequest: target 0x20, 72      event: result 1, one line in the
//                                        events file
//   anything else                        result 0, error 11001
//
// A host refused by the second-host rule (HostRegistry) gets result 0 for
// both requests, with an error whose description carries
// "<NativeAppExistWithSameParent>". Requests that do not have the shape
// above (nil, missing or mistyped parameters, oversized event texts) get
// result 0 with error 11002.
//
// The socket is open to every local user, so the service faces hostile ones:
// - RUM commands and events are taken only from the genuine host, in two
//   checks. First the group the kernel recorded at connect() (SO_PEERCRED)
//   must be the host group (--host-group): only the host, installed
//   set-group-id to it, connects with it, and a process of the user cannot
//   borrow it (no preloading or ptrace into a set-group-id process, and the
//   group a socket was connected with stays that of the connect() whatever
//   its process execs afterwards). This verdict is made at accept. Then the
//   peer's executable (/proc/<pid>/exe, through the audit token) must carry
//   a valid signature of the maker's team with a trusted chain, checked once
//   per connection at its first such request. A caller that fails either
//   gets result 0 with error 11006 and a log line, and its connection is
//   closed once that answer is sent. The version question stays open to
//   all: it tells nothing. --allow-unsigned-hosts lets test hosts in.
// - Connections are counted per uid and in all (ServiceLimits.h); one over
//   the user's limit is closed at once and the refusal logged. When the
//   total is reached, a user holding less than an equal share still gets in
//   and the newest connection of the user holding the most is closed. A
//   connection not made with the host group may ask the version question
//   for kUnverifiedGrace; then it gives its slot back at the next accept.
// - Events are budgeted per user, for all of the user's connections
//   together: a rate and a daily share of the events file (ServiceLimits.h);
//   an event over either gets result 2 (RateLimit, error 11007) and is
//   counted for the operator's status. The events file is rotated at its
//   cap (EventsFile.h).
// - A verified connection's frames are capped by the policy current at its
//   accept (maxVerifiedFrameBytes).
//
// Each connection also carries a remote KRAXPCProtocol interface, so the
// operator's commands (ControlChannel) reach the host as executeRequest:
// with target 0x80 and action 50 (clear logs) or 7001 (stop).
//
//   accept thread          connection queue (one per host)      control thread
//   delegate: register ->  executeRequest / getVersion     <-   sendToHosts:
//   host, export, resume   replies (maybe delayed on the        proxy calls,
//                          global queue)                        waits <= 5 s
//
// Once a day (at start, then every 24 hours) the browsers' signing
// certificates are looked at and those ending within 30 days announced
// (BrowserCertificateWatch): the browsers at their standard install paths
// and the parents of the hosts that connected with the host group since.
//
// Threads: the listener's delegate runs on its accept thread; requests run
// on each connection's serial queue; delayed replies and the daily look at
// the browsers' certificates on the global queue;
// operator commands on the control server's thread; a policy reload
// (SIGHUP) on the main thread. `mutex_` guards `connections_`; the registry
// and the events file lock themselves; the options are fixed at
// construction. The policy with its answer text is one immutable object
// behind an atomic shared pointer: a reload swaps it whole, and a request
// that loaded the old one finishes with it, so no answer mixes two policies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrowserCertificateWatch.h"
#include "ControlChannel.h"
#include "EventJournal.h"
#include "EventsFile.h"
#include "HostRegistry.h"
#include "RumPolicy.h"
#include "ServiceLimits.h"
#include "ServiceOptions.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Mutex.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "xpc/KRAXPCProtocol.h"

namespace korv::service {

// The service's own error codes in KRXPCErrorDomain, beside the host's
// 11001/11003/11004.
inline constexpr int64_t kErrorMalformedRequest = 11002;
inline constexpr int64_t kErrorSameParent = 11005;
inline constexpr int64_t kErrorUnidentifiedCaller = 11006;
inline constexpr int64_t kErrorRateLimited = 11007;
inline constexpr const char* kSameParentMarker = "<NativeAppExistWithSameParent>";
inline constexpr const char* kServiceName = "com.korvane.LUMOServiceController";
inline constexpr const char* kServiceBundleIdentifier = "com.korvane.LUMOServiceController";

class LUMOServiceController : public std::enable_shared_from_this<LUMOServiceController> {
 public:
  // Whether the process behind a token is a host of the maker's team.
  using CallerCheck = std::function<bool(const korv::security::AuditToken&)>;

  // `events` may be closed (no events file): events are then only logged.
  // `callerCheck` defaults to KRCodeSignValidator::isKorvaneProcessToken.
  LUMOServiceController(ServiceOptions options, RumPolicy policy,
                        std::shared_ptr<EventsFile> events, HostRegistry::FactsLookup lookup = {},
                        CallerCheck callerCheck = {});
  ~LUMOServiceController();

  // Publishes the service socket (unless --no-listen) and the control
  // socket beside it, or says why either cannot be set up; once they are,
  // starts the daily look at the browsers' signing certificates.
  korv::Result<void> start();
  // Stops accepting hosts and operators; open connections are invalidated.
  void stop();

  // Accepts one connection (the listener's delegate; public for tests that
  // hand it connections of their own).
  bool acceptConnection(const std::shared_ptr<korv::ipc::Connection>& connection);

  // Sends the operator's command to the addressed hosts and waits for their
  // answers (at most kHostReplyTimeout, all hosts in parallel).
  std::vector<ControlOutcome> sendToHosts(const ControlRequest& request);

  // The policy answered now.
  RumPolicy policy() const;
  // Answers every later RUM command with `policy`; connected hosts stay.
  void replacePolicy(RumPolicy policy);

  // The version text answered to getVersionWithReply:.
  static std::string versionText();
  const std::string& socketPath() const { return socketPath_; }

 private:
  class HostSession;
  friend class HostSession;

  void handleRequest(HostSession& session, KRXPCRequestRef request,
                     KRAXPCProtocol::ResponseHandler handler);
  // Whether the session's caller may send RUM commands and events; logs and
  // counts a refusal of `action`.
  bool callerIdentified(HostSession& session, int32_t action);
  // Closes the connection `id` (after a refusal that ends it).
  void close(HostRegistry::ConnectionId id);
  bool setUpConnection(const std::shared_ptr<korv::ipc::Connection>& connection,
                       HostRegistry::ConnectionId id, const korv::security::AuditToken& token,
                       bool verified);
  void answerRumCommand(HostRegistry::ConnectionId id, pid_t pid, const KRXPCRequest& request,
                        KRAXPCProtocol::ResponseHandler handler);
  void recordEvent(HostSession& session, const KRXPCRequest& request,
                   KRAXPCProtocol::ResponseHandler handler);
  void answerVersion(KRAXPCProtocol::VersionReply reply);
  void forget(HostRegistry::ConnectionId id);

  const ServiceOptions options_;
  // A policy and its answer text, built once per policy.
  struct PolicyAnswer {
    RumPolicy policy;
    std::string answerText;
  };
  static std::shared_ptr<const PolicyAnswer> answerFor(RumPolicy policy);
  std::atomic<std::shared_ptr<const PolicyAnswer>> policy_;
  std::shared_ptr<EventsFile> events_;
  EventJournal journal_;
  HostRegistry registry_;
  UserEventBudgets eventBudgets_;
  const CallerCheck callerCheck_;
  // The id of options_.hostGroup once it exists (-1 until then).
  std::optional<gid_t> hostGid();
  std::atomic<int64_t> hostGid_{-1};
  ConnectionLimits limits_;
  // Each user's bytes in flight, charged by the read loop.
  UserReadBudgets readBudgets_;
  std::shared_ptr<korv::ipc::Listener> listener_;
  ControlServer control_;
  std::string socketPath_;
  BrowserCertificateWatch browserWatch_;

  std::atomic<HostRegistry::ConnectionId> nextId_{1};
  struct Open {
    std::weak_ptr<korv::ipc::Connection> connection;
    uid_t uid = 0;  // counted in limits_ until forgotten
    korv::Clock::TimePoint since;
    bool verified = false;  // connected with the host group (or test hosts let in)
  };
  // Removes a connection's entry and gives its count back; the
  // connection, to be invalidated outside the lock.
  std::shared_ptr<korv::ipc::Connection> takeOut(
      std::map<HostRegistry::ConnectionId, Open>::iterator it) KORV_REQUIRES(mutex_);
  // Closes unverified connections older than kUnverifiedGrace.
  void closeStaleUnverified();
  // Takes out the newest connection of `victim`, whose count the admission
  // already gave back; it is to be invalidated outside.
  std::shared_ptr<korv::ipc::Connection> takeNewestOf(uid_t victim) KORV_REQUIRES(mutex_);
  korv::foundation::Mutex mutex_;
  std::map<HostRegistry::ConnectionId, Open> connections_ KORV_GUARDED_BY(mutex_);
};

}  // namespace korv::service
