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
// Thread safety: ControlServer runs its accept loop on a thread of its own
// and calls the handler there, one operator at a time (commands are rare and
// each takes at most a few seconds); start() and stop() belong to the thread
// that owns the object. The client functions are free-standing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServiceOptions.h"

namespace lumo {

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

// Path of the control socket for a service socket path.
std::string controlSocketPath(const std::string& serviceSocketPath);

class ControlServer {
 public:
  using Handler = std::function<std::vector<ControlOutcome>(const ControlRequest&)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` (replacing a stale socket, refusing anything else there),
  // and starts serving on a thread of its own.
  bool start(const std::string& path, Handler handler, std::string& error);
  void stop();

  // The uid check, separate so tests can name the rule.
  static bool peerAllowed(uid_t peerUid, uid_t serviceUid) {
    return peerUid == 0 || peerUid == serviceUid;
  }

 private:
  void serve();
  void handleClient(int fd);

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // stop() writes to [1] to end poll()
  std::string path_;
  Handler handler_;
  std::thread thread_;
};

// Operator side: sends the request, copies the reply to `out`. Returns the
// process exit status: 0 when every addressed host said yes, 1 when some did
// not, none was connected or the service refused the request ("error ..."),
// 2 when the service could not be reached or gave no complete answer.
int runControlClient(const std::string& socketPath, const ControlRequest& request,
                     std::string& out);

}  // namespace lumo
