// The world of one end-to-end run: the real host, started as the unprivileged
// test user by a signed copy of the launcher that plays the browser, and the
// real monitoring service, started as root from a signed copy at the path the
// host watches, all inside one temporary directory.
//
//   <root>/
//     home/                      HOME of the host (owned by the test user)
//       .local/share/com.korvane.korvane/   the host's log files
//     run/                       KORV_SERVICE_SOCKET_DIR: the service socket;
//                                KORV_SERVICE_RUNTIME_DIR: its pid file
//     opt/LUMOServiceController  KORV_SERVICE_PATH: a signed copy of the service
//     policy.json, events.jsonl  the service's policy and the events it records
//     Google Chrome.app/...      signed (or deliberately spoiled) launcher copies
//
// The test PKI (tests/support SigningFixtures) is made once per program; its
// root reaches the host and the service through SSL_CERT_FILE. Signed
// templates (launchers, service) are made once per program as well and copied
// with their sidecars into each sandbox, because the host watches processes
// by executable path: every sandbox needs a service path of its own so that
// runs in parallel never watch each other's service.
//
// Nothing here depends on GoogleTest: the benchmark uses it too. Failures are
// returned as values with a reason.
//
// Thread safety: none; one test thread owns a Sandbox and its processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace korv::e2e {

using namespace std::chrono_literals;

// Extension identifiers of the runs (32 letters, as the browsers make them).
inline constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr const char* kOtherExtensionId = "ponmlkjihgfedcbaponmlkjihgfedcba";

// "chrome-extension://<id>/"
std::string originOf(const std::string& id);

// The extension's requests as frames' bodies.
std::string policyFetchBody(int version = 0);
std::string uploadBody(const std::string& rumData = "{\"page\":\"/index.html\",\"ttfb\":120}");

// Event identifiers the host reports.
namespace events {
inline constexpr int64_t kEmptyRead = 2189313;
inline constexpr int64_t kExtensionIdValidationFail = 2254849;
inline constexpr int64_t kMaxPayloadSize = 2320385;
inline constexpr int64_t kTrustNoSignature = 2385921;
inline constexpr int64_t kBrowserNotConfigured = 2779137;
inline constexpr int64_t kBrowserValidationFail = 2844673;
inline constexpr int64_t kThrottle = 3303169;
inline constexpr int64_t kIdleTimeout = 3499777;
inline constexpr int64_t kExit = 3630849;
}  // namespace events

// One line of the service's events file.
struct Event {
  int64_t id = 0;
  std::string key;
  std::string data;
  std::string name;
  int64_t timeUs = 0;
  pid_t pid = 0;
};

// A child process in a process group of its own, standard input and output
// on pipes, standard error into a file (the host echoes its whole log there;
// an unread pipe would stall it).
class Process {
 public:
  struct Options {
    std::vector<std::string> args;           // argv[1..]
    std::map<std::string, std::string> env;  // the whole environment
    bool asTestUser = true;                  // drop to the test user when root
    std::optional<std::string> argv0;        // default: the path
    std::string stderrPath = "/dev/null";
  };
  Process(const std::string& path, const Options& options);
  ~Process();  // kills the whole group (the launcher and its hosts)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  bool write(const std::string& bytes);
  void closeStdin();
  // One frame's body from standard output; nullopt on end of file or time-out.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout);
  // Bytes of standard output until end of file (or the time-out).
  std::string drainStdout(std::chrono::milliseconds timeout);
  // Exit status 0..255, or -signal; nullopt while still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int signalNumber);
  // The first child of this process (the host under a launcher), once it exists.
  std::optional<pid_t> childPid(std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::optional<int> status_;
};

// The parents a host can have.
enum class Parent {
  Chrome,               // launcher signed as Google Chrome
  Edge,                 // launcher signed as Microsoft Edge
  Shell,                // /bin/sh, no signature of ours at all
  Unsigned,             // launcher copy without a signature
  AlteredAfterSigning,  // Chrome-signed launcher whose bytes changed afterwards
  OtherTeam,            // re-signed as com.google.Chrome by another team
  UntrustedChain,       // signed as Google Chrome under a root nobody trusts
};
const char* nameOf(Parent parent);

// A running service.
class Service {
 public:
  Service(std::unique_ptr<Process> process, std::string stderrPath)
      : process_(std::move(process)), stderrPath_(std::move(stderrPath)) {}
  pid_t pid() const { return process_->pid(); }
  Process& process() { return *process_; }
  std::string diagnostics() const;  // its standard error so far
  // SIGTERM, then the exit status.
  std::optional<int> stop(std::chrono::milliseconds timeout = 10s);

 private:
  std::unique_ptr<Process> process_;
  std::string stderrPath_;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The signing tool and the PKI work; false with the reason otherwise.
  static bool prerequisites(std::string* why);

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string logDir() const { return home() + "/.local/share/com.korvane.korvane"; }
  std::string socketDir() const { return root_ + "/run"; }
  std::string servicePath() const { return root_ + "/opt/LUMOServiceController"; }
  std::string policyPath() const { return root_ + "/policy.json"; }
  std::string eventsPath() const { return root_ + "/events.jsonl"; }

  // The service's policy document (see service/RumPolicy.h).
  void writePolicy(const std::string& json);
  // A policy allowing `kExtensionId` with the given limits.
  static std::string policyJson(int throttle = 20, int maxPayloadKiB = 128, int fetchInterval = 20,
                                const std::vector<std::string>& allowed = {kExtensionId});
  // The answer text the service gives under the current policy file.
  std::string expectedAnswer() const;

  // Starts the service as root with the policy and events files and
  // `extraArgs` (test switches), and waits until it is ready. `path` and
  // `socketDir` default to the sandbox's; another path gives a service the
  // host does not watch.
  std::unique_ptr<Service> startService(const std::vector<std::string>& extraArgs = {},
                                        std::string* why = nullptr,
                                        std::optional<std::string> path = std::nullopt,
                                        std::optional<std::string> socketDir = std::nullopt);

  // The executable standing in for the browser (prepared on first use).
  std::string parentExecutable(Parent parent);
  // The host under `parent`, with `origin` as its argument.
  std::unique_ptr<Process> startHost(Parent parent, const std::string& origin);
  // Two hosts of one browser process (two profiles): the first on the
  // returned process's pipes, the second reading frames from a FIFO that
  // `secondHostInput()` names, writing to `secondHostOutput()`, its exit
  // status written to `secondHostStatus()` when it ends.
  std::unique_ptr<Process> startTwoHosts(const std::string& origin);
  std::string secondHostInput() const { return root_ + "/second.in"; }
  std::string secondHostOutput() const { return root_ + "/second.out"; }
  std::string secondHostStatus() const { return root_ + "/second.status"; }

  // The environment the browser gives the host.
  std::map<std::string, std::string> hostEnvironment() const;

  // `LUMOServiceController --control <command> [--pid N]` as the operator
  // (root); the exit status, and its output in `output`.
  int control(const std::string& command, std::optional<pid_t> pid = std::nullopt,
              std::string* output = nullptr);

  // Everything the service recorded so far.
  std::vector<Event> events() const;
  // Waits until `done(events())` holds; the last events read.
  bool waitForEvents(const std::function<bool(const std::vector<Event>&)>& done,
                     std::chrono::milliseconds timeout, std::vector<Event>* last = nullptr) const;
  // Identifiers of the events, in order.
  static std::vector<int64_t> ids(const std::vector<Event>& events);

  // The host log files (names), and their text concatenated in name order.
  std::vector<std::string> logFiles() const;
  std::string hostLog() const;
  // The host's standard error so far (the log echoed, the start banner).
  std::string hostStderr() const;

 private:
  std::string root_;
};

using test::waitUntil;

// Resident set size of a process in KiB (VmRSS, VmHWM), from /proc.
struct Memory {
  uint64_t rssKiB = 0;
  uint64_t peakKiB = 0;
};
std::optional<Memory> memoryOf(pid_t pid);

}  // namespace korv::e2e
