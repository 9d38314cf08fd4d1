// The operator's channel to the running service: a Unix stream socket beside
// the service socket ("<service name>.control"), mode 0600 and owned by the
// service's user, through which `LUMOServiceController --control ...` asks
// the service to send clear-logs (action 50) or stop (action 7001) to one or
// all connected hosts.
//
// Two locks keep strangers out: the socket's mode, and the peer's uid from
// SO_PEERCRED, which must be root's or the service's own, checked on every
// connection (a mode can be loosened by accident; the credential cannot be
// forged).
//
//   operator                          service
//   "stop 4242\n" | "clear-logs all\n" ->
//                                  <- "4242 ok\n" ... one line per host
//                                  <- "end 1 1\n"   (hosts asked, hosts that said yes)
//
// A reply line is "<pid> ok", "<pid> failed <reason>" or "<pid> no-reply";
// a refused request gets a single "error <reason>" line.
//
// "status all" (or "status <pid>") reaches no host; the service answers
// from its registry:
//
//                                  <- "policy-version 3\n"
//                                  <- "host <pid> <uid> <ppid> <since> <requests> <events>
//                                      served|refused <parent executable>\n" ...
//                                  <- "end 1\n"
//
// <since> is the connection time in Unix seconds (UTC); <ppid> is 0 and the
// executable "-" when they could not be read. The operator's command turns
// that into a table.
//
// Thread safety: ControlServer runs its accept loop on a thread of its own
// and calls the handler there, one operator at a time (commands are rare and
// each takes at most a few seconds); start() and stop() belong to the thread
// that owns the object. The client functions are free-standing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostRegistry.h"
#include "ServiceOptions.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Result.h"

namespace korv::service {

struct ControlRequest {
  ControlCommand command = ControlCommand::ClearLogs;
  std::optional<pid_t> pid;  // absent: every connected host
  bool operator==(const ControlRequest&) const = default;
};

// One host's outcome.
struct ControlOutcome {
  enum class Kind { Ok, Failed, NoReply };
  pid_t pid = 0;
  Kind kind = Kind::NoReply;
  std::string reason;  // for Failed
};

// The request line, without the newline, and its parser.
std::string formatControlRequest(const ControlRequest& request);
std::optional<ControlRequest> parseControlRequest(const std::string& line);
// The reply text for a set of outcomes ("end" line included).
std::string formatControlReply(const std::vector<ControlOutcome>& outcomes);

// The hosts a request addresses, from (connection, pid) pairs of connected hosts.
template <typename Id>
std::vector<std::pair<Id, pid_t>> selectTargets(const std::vector<std::pair<Id, pid_t>>& hosts,
                                                const ControlRequest& request) {
  std::vector<std::pair<Id, pid_t>> out;
  for (const auto& h : hosts) {
    if (!request.pid || *request.pid == h.second) out.push_back(h);
  }
  return out;
}

// What the service tells about itself for "status".
struct ServiceStatus {
  int32_t policyVersion = 0;
  std::vector<HostStatus> hosts;
  // Events refused per user: over the rate, over the share of the file.
  std::map<uid_t, std::pair<uint64_t, uint64_t>> droppedEvents;
};

// A status reply stays far below the client's reply bound: at most this
// many hosts are listed (one host serves one browser connection; a machine
// with more at once is not a desktop), each executable cut to this length.
inline constexpr size_t kMaxStatusHosts = 512;
inline constexpr size_t kMaxStatusPathBytes = 1024;

// The status reply for the hosts `request` addresses ("end" line included).
std::string formatStatusReply(const ServiceStatus& status, const ControlRequest& request);
// The operator's table for a status reply; nullopt when it is not one.
std::optional<std::string> statusTable(const std::string& reply);
// The same as one JSON object (and a newline), for scripts and monitoring:
//   {"policyVersion": 3,
//    "hosts": [{"pid": 4242, "uid": 1000, "ppid": 4200 | null,
//               "parentExecutable": "/opt/google/chrome/chrome" | null,
//               "connectedSince": 1700000000, "connectedSinceUtc": "2023-11-14T22:13:20Z",
//               "requests": 5, "events": 2,
//               "state": "served" | "refused" | "unverified:<why>"}, ...],
//    "droppedEvents": [{"uid": 1000, "overRate": 12, "overShare": 0}, ...]}
std::optional<std::string> statusJson(const std::string& reply);
// The operator's text for a clear-logs or stop reply: the host lines as they
// are, then a sentence in place of the "end" line ("2 of 2 hosts said yes",
// "no host is connected", "no connected host has pid 42").
std::string controlReplyText(const std::string& reply, const ControlRequest& request);

// Path of the control socket for a service socket path.
std::string controlSocketPath(const std::string& serviceSocketPath);

class ControlServer {
 public:
  using Handler = std::function<std::vector<ControlOutcome>(const ControlRequest&)>;
  using StatusSource = std::function<ServiceStatus()>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` (replacing a stale socket, refusing anything else there),
  // and starts serving on a thread of its own.
  korv::Result<void> start(const std::string& path, Handler handler);
  void stop();
  // Where "status" is answered from; set before start(). Without one the
  // service answers "error status not available".
  void setStatusSource(StatusSource source) { statusSource_ = std::move(source); }

  // The uid check, separate so tests can name the rule.
  static bool peerAllowed(uid_t peerUid, uid_t serviceUid) {
    return peerUid == 0 || peerUid == serviceUid;
  }

 private:
  void serve();
  void handleClient(int fd);

  korv::foundation::FileHandle listenFd_;
  korv::foundation::FileHandle wakeFds_[2];  // stop() writes to [1] to end poll()
  std::string path_;
  Handler handler_;
  StatusSource statusSource_;
  std::thread thread_;
};

// Operator side: sends the request, copies the reply to `out` as the
// operator reads it (a status reply as a table, or as JSON with
// ReplyForm::Json; other replies as controlReplyText makes them). Returns the process exit status:
// 0 when every addressed host said yes (status: when the service answered), 1 when some did not,
// none was connected or the service refused the request
// ("error ..."), 2 when the service could not be reached or gave no
// complete answer.
enum class ReplyForm { Text, Json };
int runControlClient(const std::string& socketPath, const ControlRequest& request, std::string& out,
                     ReplyForm form = ReplyForm::Text);

}  // namespace korv::service
