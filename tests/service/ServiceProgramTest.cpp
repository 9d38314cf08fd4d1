// The real LUMOServiceController binary, driven through FakeHost processes
// (run as the unprivileged test user when the tests run as root, so the
// socket's reach is tested too) and through its own --control command.
#include <endian.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "ServiceLimits.h"
#include "platform/ipc/FrameChannel.h"
#include "support/ExpandingArchive.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using korv::test::Child;
using korv::test::connectable;
using korv::test::countOf;
using korv::test::SpawnOptions;
using korv::test::TempDir;
using korv::test::waitUntil;

namespace {

constexpr const char* kServiceName = "com.korvane.LUMOServiceController";
constexpr const char* kExtension = "abcdefghijklmnopabcdefghijklmnop";

std::optional<std::string> readLine(Child& child, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto c = child.readStdout(1, left);
    if (!c) return std::nullopt;
    if ((*c)[0] == '\n') return line;
    line += *c;
  }
}

std::vector<std::string> words(const std::string& line, size_t maxWords) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (out.size() + 1 < maxWords && in >> w) out.push_back(w);
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (!rest.empty()) out.push_back(rest);
  return out;
}

// How a test's service treats callers and where its diagnostics go.
struct ServiceSetup {
  // FakeHost carries no signature: most tests let unsigned hosts in.
  bool allowUnsignedHosts = true;
  // Standard error into this file instead of a pipe: tests that make the
  // service log thousands of lines would otherwise fill the pipe and stall it.
  std::optional<std::string> stderrFile;
  // Variables added to the service's environment.
  std::map<std::string, std::string> env = {};
};

// A running service in a socket directory of its own.
class Service {
 public:
  explicit Service(std::vector<std::string> args = {}, bool waitForSocket = true,
                   const ServiceSetup& setup = {}) {
    SpawnOptions o;
    if (setup.allowUnsignedHosts) args.insert(args.begin(), "--allow-unsigned-hosts");
    o.args = std::move(args);
    o.env = environment();
    for (const auto& [name, value] : setup.env) o.env[name] = value;
    o.dropPrivileges = false;  // the service runs as root in CI
    if (setup.stderrFile) {
      o.args.insert(o.args.begin(),
                    {"-c", "exec \"$0\" \"$@\" 2>>\"$KORV_TEST_STDERR\"", KORV_SERVICE_BINARY});
      o.env["KORV_TEST_STDERR"] = *setup.stderrFile;
      child_ = std::make_unique<Child>("/bin/sh", o);
    } else {
      child_ = std::make_unique<Child>(KORV_SERVICE_BINARY, o);
    }
    if (!waitForSocket) return;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!connectable(socketPath())) {
      if (std::chrono::steady_clock::now() > deadline || child_->wait(0ms)) {
        ADD_FAILURE() << "service did not come up: " << child_->drainStderr(500ms);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Service() {
    if (!child_->wait(0ms)) child_->kill(SIGTERM);
    child_->wait(10s);
  }
  std::map<std::string, std::string> environment() const {
    auto env = korv::test::baseEnvironment(dir_.path());
    env["KORV_SERVICE_SOCKET_DIR"] = dir_.path();
    // The trust store of the test PKI, when this program made one.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }
  std::string socketPath() const { return dir_.path() + "/" + kServiceName; }
  const std::string& dir() const { return dir_.path(); }
  Child& child() { return *child_; }

  // `LUMOServiceController --control ...`; returns status and output.
  std::pair<int, std::string> control(std::vector<std::string> args, bool asTestUser = false) {
    SpawnOptions o;
    o.args = {"--control"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = environment();
    o.dropPrivileges = asTestUser;
    Child c(KORV_SERVICE_BINARY, o);
    auto status = c.wait(30s);
    std::string out = c.drainStdout(1s) + c.drainStderr(1s);
    return {status.value_or(-1000), out};
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// A FakeHost; `viaShell` puts a shell between the test and the host, so the
// host has a parent of its own.
class Host {
 public:
  // `args` go to the host (a socket path, for a set-group-id copy that
  // ignores the socket directory of the environment).
  Host(const Service& service, bool viaShell = false,
       const std::string& binary = KORV_FAKE_HOST_BINARY, std::vector<std::string> args = {},
       bool asTestUser = true) {
    SpawnOptions o;
    o.env = service.environment();
    o.dropPrivileges = asTestUser;
    if (viaShell) {
      std::string command = binary;
      for (const auto& a : args) command += " '" + a + "'";
      o.args = {"-c", command + "; exit $?"};
      child_ = std::make_unique<Child>("/bin/sh", o);
    } else {
      o.args = std::move(args);
      child_ = std::make_unique<Child>(binary, o);
    }
  }
  // The host's own program, whatever its arguments (tests that start it
  // some other way).
  explicit Host(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  // `timeout`: the churn and flood verbs take far longer under the
  // sanitizers than a single request.
  std::string ask(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    child_->write(line + "\n");
    return readLine(*child_, timeout).value_or("<no answer>");
  }
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    return readLine(*child_, timeout);
  }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
};

const std::string kRum = R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})";

Poco::JSON::Object::Ptr parse(const std::string& text) {
  Poco::JSON::Parser p;
  return p.parse(text).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace

TEST(ServiceProgramTest, AnswersHandshakeRumCommandsAndEvents) {
  TempDir files;
  korv::test::writeFile(files.path() + "/policy.json",
                        std::string(R"({"version": 9, "rum_allowed_extensions": [")") + kExtension +
                            R"("], "rum_throttle_cnt": 30})");
  const std::string events = files.path() + "/events.jsonl";
  Service service({"--policy", files.path() + "/policy.json", "--events", events});

  // The socket is open to every local user; the hosts run unprivileged.
  struct stat st;
  ASSERT_EQ(::stat(service.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  Host host(service);
  EXPECT_EQ(host.ask("version"), "version LUMOServiceController 1.0.0.1");

  auto rum = words(host.ask("rum " + kRum), 4);
  ASSERT_EQ(rum.size(), 4u) << ::testing::PrintToString(rum);
  EXPECT_EQ(rum[1], "1");
  EXPECT_EQ(rum[3], "-");
  auto response = parse(parse(rum[2])->getValue<std::string>("response"));
  EXPECT_EQ(response->getValue<int>("version"), 9);
  auto rumPolicy =
      parse(parse(response->getValue<std::string>("policy"))->getValue<std::string>("rum"));
  EXPECT_EQ(rumPolicy->getValue<std::string>("rum_allowed_extensions"),
            std::string("chrome-extension://") + kExtension + "/");
  EXPECT_EQ(rumPolicy->getValue<int>("rum_throttle_cnt"), 30);

  EXPECT_EQ(host.ask("event 3303169 reason"), "event 1 -");
  // On disk before the answer came back.
  auto line = korv::test::readFile(events);
  ASSERT_FALSE(line.empty());
  auto logged = parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(logged->getValue<int64_t>("eventID"), 3303169);
  EXPECT_EQ(logged->getValue<std::string>("name"), "na_rum_message_throttle");
  EXPECT_EQ(logged->getValue<std::string>("eventKey"), "reason");
  EXPECT_EQ(logged->getValue<int64_t>("eventTimeUs"), 1700000000000000);

  // Requests that are not the host's two get failure answers naming why.
  struct Case {
    const char* line;
    const char* code;
  } cases[] = {{"raw 32 3", "Code=11001"},      // unknown action
               {"raw 128 7000", "Code=11001"},  // not addressed to us
               {"raw 32 7000", "Code=11002"},   // RUM command without its text
               {"raw 32 72", "Code=11002"}};    // event without its dictionary
  for (const auto& c : cases) {
    auto answer = words(host.ask(c.line), 3);
    ASSERT_EQ(answer.size(), 3u) << c.line;
    EXPECT_EQ(answer[1], "0") << c.line;
    EXPECT_NE(answer[2].find(c.code), std::string::npos) << c.line << ": " << answer[2];
  }

  // Garbage on a connection of its own costs that connection only.
  for (const std::string& junk :
       {std::string("\xff\xff\xff\x7f", 4), std::string("\x10\0\0\0bplist00garbage!", 20)}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, service.socketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }
  EXPECT_EQ(words(host.ask("rum " + kRum), 4).at(1), "1");
  EXPECT_FALSE(service.child().wait(0ms)) << "the service died";
}

TEST(ServiceProgramTest, RefusesASecondHostOfTheSameParent) {
  TempDir files;
  Service service({"--events", files.path() + "/events.jsonl"});
  Host first(service);
  EXPECT_EQ(words(first.ask("rum " + kRum), 4).at(1), "1");

  Host second(service);  // same parent: this test
  for (const char* request : {"rum x", "event 3630849 -"}) {
    auto answer = words(second.ask(request), 3);
    ASSERT_EQ(answer.size(), 3u) << request;
    EXPECT_EQ(answer[1], "0") << request;
    EXPECT_NE(answer[2].find("<NativeAppExistWithSameParent>"), std::string::npos) << answer[2];
  }
  // Refused events are not recorded.
  EXPECT_EQ(korv::test::readFile(files.path() + "/events.jsonl"), "");

  Host otherBrowser(service, /*viaShell=*/true);
  EXPECT_EQ(words(otherBrowser.ask("rum " + kRum), 4).at(1), "1");

  // Once the first host is gone, a newcomer of the same parent is accepted.
  first.child().closeStdin();
  ASSERT_EQ(first.child().wait(10s), 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    Host third(service);
    if (words(third.ask("rum " + kRum), 4).at(1) == "1") break;
    // The service may not have seen the first connection end yet.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
}

TEST(ServiceProgramTest, OperatorCommandsReachOneOrAllHosts) {
  Service service;
  Host a(service);
  Host b(service, /*viaShell=*/true);
  // A round trip each, so both are registered before the command.
  ASSERT_EQ(a.ask("version"), "version LUMOServiceController 1.0.0.1");
  ASSERT_EQ(b.ask("version"), "version LUMOServiceController 1.0.0.1");

  auto [status, out] = service.control({"clear-logs"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(std::to_string(a.child().pid()) + " ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("2 of 2 hosts said yes\n"), std::string::npos) << out;
  EXPECT_EQ(a.next(), "inbound 128 50");
  EXPECT_EQ(b.next(), "inbound 128 50");

  // Strangers cannot command: the socket is the service user's, and the
  // service checks the caller's uid as well.
  if (korv::test::runningAsRoot()) {
    auto [denied, why] = service.control({"stop"}, /*asTestUser=*/true);
    EXPECT_EQ(denied, 2) << why;
    EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
    // With the mode loosened by mistake, the uid check still refuses.
    ASSERT_EQ(::chmod((service.socketPath() + ".control").c_str(), 0666), 0);
    std::tie(denied, why) = service.control({"stop"}, /*asTestUser=*/true);
    EXPECT_EQ(denied, 1) << why;
    EXPECT_NE(why.find("error not permitted"), std::string::npos) << why;
    EXPECT_FALSE(a.next(300ms)) << "a stranger reached a host";
  }

  std::tie(status, out) = service.control({"stop", "--pid", std::to_string(a.child().pid())});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(a.next(), "inbound 128 7001");
  EXPECT_EQ(a.child().wait(10s), 1);
  EXPECT_FALSE(b.next(300ms)) << "stop reached the wrong host";

  std::tie(status, out) = service.control({"stop", "--pid", "4194304"});
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out, "no connected host has pid 4194304\n");
}

TEST(ServiceProgramTest, TestSwitchesDelayOrFailAnswers) {
  {
    Service service({"--rum-delay-ms", "400", "--handshake-delay-ms", "300"});
    Host host(service);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.ask("version"), "version LUMOServiceController 1.0.0.1");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(words(host.ask("rum " + kRum), 4).at(1), "1");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
  {
    Service service({"--fail-rum", "--no-handshake"});
    Host host(service);
    EXPECT_EQ(host.ask("version 300"), "version timeout");
    // The unanswered question does not hold up the connection.
    auto answer = words(host.ask("rum " + kRum), 4);
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[1], "0");
    EXPECT_EQ(answer[2], "-");
    EXPECT_EQ(host.ask("event 3630849 -"), "event 1 -");  // events still succeed
  }
  {
    Service service({"--no-listen"}, /*waitForSocket=*/false);
    std::string err = service.child().drainStderr(1500ms);
    EXPECT_NE(err.find("not listening"), std::string::npos) << err;
    EXPECT_FALSE(service.child().wait(0ms)) << "a non-listening service must keep running";
    EXPECT_FALSE(connectable(service.socketPath()));
  }
}

// The packaged service takes what an operator may use and nothing else: the
// switches that let unsigned hosts in, delay, fail or silence its answers
// exist in the test build alone, and its usage does not name them.
TEST(ServiceProgramTest, TheShippedServiceRefusesTestSwitches) {
  TempDir dir;
  const std::vector<std::vector<std::string>> switches = {
      {"--allow-unsigned-hosts"},
      {"--fail-rum"},
      {"--no-handshake"},
      {"--handshake-delay-ms", "10"},
      {"--rum-delay-ms", "10"},
      {"--no-listen"},
      {"--events-file-cap", "65536"},
      {"--no-signature-check"},
      {"--max-connections", "8"},
      {"--browser-path", "/opt/google/chrome/chrome"}};
  auto run = [&](const std::string& binary, std::vector<std::string> args) {
    SpawnOptions o;
    o.args = std::move(args);
    o.env = korv::test::baseEnvironment(dir.path());
    o.env["KORV_SERVICE_SOCKET_DIR"] = dir.path() + "/run";
    o.dropPrivileges = false;
    Child c(binary, o);
    const auto status = c.wait(10s);
    return std::make_tuple(status.value_or(-1000), c.drainStdout(1s), c.drainStderr(1s));
  };
  for (const auto& line : switches) {
    SCOPED_TRACE(line.front());
    auto [status, out, err] = run(KORV_SHIPPED_SERVICE_BINARY, line);
    EXPECT_EQ(status, 64);
    EXPECT_NE(err.find("unknown argument '" + line.front() + "'"), std::string::npos) << err;
  }
  auto [status, usage, err] = run(KORV_SHIPPED_SERVICE_BINARY, {"--help"});
  EXPECT_EQ(status, 0) << err;
  for (const char* option : {"--policy", "--events", "--verbose", "--control", "--pid"})
    EXPECT_NE(usage.find(option), std::string::npos) << option << " missing from\n" << usage;
  for (const auto& line : switches)
    EXPECT_EQ(usage.find(line.front()), std::string::npos) << line.front() << " named in\n"
                                                           << usage;
  // The test build names them.
  auto [testStatus, testUsage, testErr] = run(KORV_SERVICE_BINARY, {"--help"});
  EXPECT_EQ(testStatus, 0) << testErr;
  for (const auto& line : switches)
    EXPECT_NE(testUsage.find(line.front()), std::string::npos) << line.front();
}

TEST(ServiceProgramTest, StartupErrorsAndCleanStop) {
  TempDir files;
  korv::test::writeFile(files.path() + "/bad.json", R"({"rum_throttle_cnt": "many"})");
  korv::test::writeFile(files.path() + "/not-a-socket", "");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--bogus"}, 64},
      {{"--policy", files.path() + "/bad.json"}, 78},
      {{"--policy", files.path() + "/missing.json"}, 78},
      {{"--events", files.path() + "/no/such/dir/events.jsonl"}, 73},
  };
  for (const auto& c : cases) {
    Service service(c.args, /*waitForSocket=*/false);
    EXPECT_EQ(service.child().wait(10s), c.status) << ::testing::PrintToString(c.args);
  }
  {
    // A second service on the same socket directory refuses to start.
    Service first;
    SpawnOptions o;
    o.env = first.environment();
    o.dropPrivileges = false;
    Child second(KORV_SERVICE_BINARY, o);
    EXPECT_EQ(second.wait(10s), 69);
    EXPECT_TRUE(connectable(first.socketPath()));

    first.child().kill(SIGTERM);
    EXPECT_EQ(first.child().wait(10s), 0);
    struct stat st;
    EXPECT_NE(::lstat(first.socketPath().c_str(), &st), 0) << "socket left behind";
  }
}

namespace {

// Threads of a process, from /proc/<pid>/task.
size_t threadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
uint64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

// A closed connection must not leave its queue's thread behind (deadlocked on
// itself): a user could pin thousands of the root service's threads.
TEST(ServiceProgramTest, TenThousandConnectAndClosePairsLeaveNoThreadBehind) {
  TempDir files;
  const std::string log = files.path() + "/service.stderr";
  Service service({}, true, ServiceSetup{true, log});
  const pid_t pid = service.child().pid();
  Host churner(service);  // the unprivileged test user when run as root
  // The main, accept and control threads, and the churner's own connection.
  ASSERT_EQ(churner.ask("version"), "version LUMOServiceController 1.0.0.1");
  const size_t baseline = threadsOf(pid);
  const uint64_t rssBefore = statusKiB(pid, "VmRSS");
  ASSERT_GT(baseline, 0u);

  std::string plain, handshakes;
  std::atomic<bool> running{true};
  size_t peak = baseline;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, threadsOf(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  plain = churner.ask("churn 10000", 240s);
  handshakes = churner.ask("churnxpc 300", 240s);
  const auto took = std::chrono::steady_clock::now() - start;
  running = false;
  sampler.join();
  EXPECT_EQ(plain, "churn 10000 0");
  // A pair may meet the per-user cap while the service still closes earlier
  // ones; the rest get their answer.
  auto answered = words(handshakes, 3);
  ASSERT_EQ(answered.size(), 3u) << handshakes;
  EXPECT_GE(std::stoi(answered[1]), 250) << handshakes;

  // Connections share the transport's read threads and delivery workers,
  // started on demand and kept: those may stay, nothing per connection may.
  const size_t bound = baseline + static_cast<size_t>(korv::ipc::kTransportThreads);
  EXPECT_TRUE(waitUntil([&] { return threadsOf(pid) <= bound; }, 30s))
      << "threads: " << threadsOf(pid) << ", baseline " << baseline << " + transport threads";
  std::cout << "[ figures ] service threads: baseline " << baseline << ", peak " << peak
            << ", after " << threadsOf(pid) << "; 10,300 pairs in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; resident " << rssBefore << " KiB before, " << statusKiB(pid, "VmRSS")
            << " KiB after, peak " << statusKiB(pid, "VmHWM") << " KiB\n";
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
  Host after(service, /*viaShell=*/true);
  EXPECT_EQ(after.ask("version"), "version LUMOServiceController 1.0.0.1");
}

// One user may hold kMaxConnectionsPerUid (32) connections at once; the
// service closes the others at once and says so in its log.
TEST(ServiceProgramTest, ConnectionsOfOneUserAreCapped) {
  TempDir files;
  const std::string log = files.path() + "/service.stderr";
  Service service({"--events", files.path() + "/events.jsonl"}, true, ServiceSetup{true, log});
  Host host(service);
  // 40 connections at once, one small event each; the host's own
  // connection is the user's 32nd. The user's 31 events are held to the
  // user's burst of 30.
  EXPECT_EQ(host.ask("flood 40 1 10", 60s), "flood 30 1 9");
  const std::string text = korv::test::readFile(log);
  EXPECT_NE(text.find("refused: 32 connections of this user are open (limit 32) (refusal 1 of "
                      "this user)"),
            std::string::npos)
      << text;
  // Once they are closed, the user's connections are served again (their
  // events answered, if only to say the user's rate is spent).
  EXPECT_TRUE(waitUntil([&] { return words(host.ask("flood 8 1 10"), 4).at(3) == "0"; }, 20s));
}

// A flood of large events from one user, on 31 connections at once: the
// user's burst, rate and daily share of the events file hold for all of them
// together, so another user's earlier events stay in the file (it is not
// even rotated), the other user is still served, and the service counts what
// it dropped in its log and its status.
TEST(ServiceProgramTest, EventFloodOfOneUserLeavesOtherUsersEventsInTheFile) {
  const auto other = korv::test::secondTestUser();
  if (!other) GTEST_SKIP() << "needs a second account (root creates it)";
  TempDir files;
  ::chmod(files.path().c_str(), 0755);
  const std::string events = files.path() + "/events.jsonl";
  const std::string log = files.path() + "/service.stderr";
  constexpr size_t kCap = 64 * 1024;  // a share of 16 KiB a day per user
  Service service({"--events", events, "--events-file-cap", std::to_string(kCap)}, true,
                  ServiceSetup{true, log});
  auto otherUsersHost = [&] {
    // Each under a shell of its own: hosts of one parent are one browser.
    SpawnOptions o;
    o.env = service.environment();
    o.user = other;
    o.args = {"-c", std::string(KORV_FAKE_HOST_BINARY) + "; exit $?"};
    return Host(std::make_unique<Child>("/bin/sh", o));
  };
  Host earlier = otherUsersHost();
  ASSERT_EQ(earlier.ask("event 1111 earlier"), "event 1 -");

  // 31 connections x 100 events of 4,000 bytes: 12.4 MB offered.
  Host flooder(service, /*viaShell=*/true);
  auto tally = words(flooder.ask("flood 31 100 4000", 120s), 4);
  ASSERT_EQ(tally.size(), 4u);
  const int ok = std::stoi(tally[1]), limited = std::stoi(tally[2]), other_ = std::stoi(tally[3]);
  EXPECT_EQ(ok + limited + other_, 3100);
  EXPECT_EQ(other_, 0);
  // A 4 KiB event makes a line of about 4,150 bytes: 3 fit the user's share.
  EXPECT_EQ(ok, 3);

  namespace fs = std::filesystem;
  std::cout << "[ figures ] " << ok << " of 3,100 events accepted, " << limited
            << " refused; events file " << fs::file_size(events) << " bytes, cap " << kCap << "\n";
  EXPECT_FALSE(fs::exists(events + ".1")) << "one user rotated the file";
  const std::string text = korv::test::readFile(events);
  EXPECT_NE(text.find("\"eventID\":1111"), std::string::npos) << "the other user's event is gone";
  EXPECT_EQ(countOf(text, "\n"), 4u);
  // The other user keeps a budget of its own.
  EXPECT_EQ(otherUsersHost().ask("event 1112 later"), "event 1 -");

  // Refusals are logged at the 1st, 10th, 100th... of the user only.
  const std::string serviceLog = korv::test::readFile(log);
  EXPECT_LE(countOf(serviceLog, "event refused, over 30 at once"), 4u);
  EXPECT_LE(countOf(serviceLog, "share of the events file (16384 bytes a day) is used up"), 4u);
  EXPECT_GE(countOf(serviceLog, "event refused"), 2u) << serviceLog;
  auto [status, table] = service.control({"status"});
  EXPECT_EQ(status, 0) << table;
  EXPECT_NE(table.find("events dropped: uid " + std::to_string(korv::test::testUid()) + ": "),
            std::string::npos)
      << table;
}

// The group of the user the hosts run as: a service told to take hosts of
// that group lets every FakeHost past the group check, leaving the signature
// check to decide.
std::string testUsersGroup() {
  const struct group* gr = ::getgrgid(korv::test::testGid());
  return gr ? gr->gr_name : std::to_string(korv::test::testGid());
}

// A copy of FakeHost in `dir`, signed as the host by `leaf` (unsigned when
// nullopt), installed set-group-id to `group` when given.
std::string hostCopy(const std::string& dir, const std::string& name,
                     const std::optional<std::string>& leaf,
                     std::optional<gid_t> group = std::nullopt) {
  const std::string copy = korv::test::copyExecutable(dir, name, KORV_FAKE_HOST_BINARY);
  if (leaf) {
    korv::test::SignOptions sign;
    sign.leaf = *leaf;
    sign.identifier = "com.korvane.orq.rum.native.app";
    std::string error;
    EXPECT_TRUE(korv::test::signExecutable(copy, sign, &error)) << error;
  }
  if (group) {
    // chown clears the bit: set it afterwards.
    EXPECT_EQ(::chown(copy.c_str(), 0, *group), 0);
    EXPECT_EQ(::chmod(copy.c_str(), 02755), 0);
  }
  return copy;
}

// RUM commands and events are taken only from a caller whose executable
// carries a valid signature of the maker's team; the version question stays
// open to all. A refused caller's connection is closed after the refusal.
TEST(ServiceProgramTest, OnlyHostsSignedByTheMakerMayCommand) {
  const auto& pki = korv::test::TestPki::get();  // its root becomes trusted
  TempDir files;
  ::chmod(files.path().c_str(), 0755);
  struct Case {
    const char* name;
    std::optional<std::string> leaf;  // nullopt: unsigned
    bool served;
  } cases[] = {
      {"unsigned", std::nullopt, false},
      {"another team", "other", false},
      {"from an untrusted root", "untrusted-maker", false},
      {"the maker", "maker", true},
  };
  const std::string log = files.path() + "/service.stderr";
  Service service({"--events", files.path() + "/events.jsonl", "--host-group", testUsersGroup()},
                  true, ServiceSetup{false, log});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy =
        hostCopy(files.path(), std::string("host-") + (c.leaf ? *c.leaf : "unsigned"), c.leaf);
    Host host(service, /*viaShell=*/true, copy);
    EXPECT_EQ(host.ask("version"), "version LUMOServiceController 1.0.0.1");
    auto rum = words(host.ask("rum " + kRum), 4);
    ASSERT_EQ(rum.size(), 4u);
    EXPECT_EQ(rum[1], c.served ? "1" : "0");
    if (c.served) {
      EXPECT_EQ(host.ask("event 3303169 reason"), "event 1 -");
    } else {
      EXPECT_NE(rum[3].find("Code=11006"), std::string::npos) << rum[3];
      // The verdict is final: nothing more is taken on that connection.
      EXPECT_EQ(words(host.ask("event 3303169 reason"), 3).at(1), "error");
    }
  }
  (void)pki;
  const std::string text = korv::test::readFile(log);
  EXPECT_EQ(countOf(text,
                    "nativeCommandRequest refused: the caller is not signed by the maker's "
                    "team (refusal 1 on this connection)"),
            3u)
      << text;
  // Only the maker's host reached the events file, under its user.
  const std::string events = korv::test::readFile(files.path() + "/events.jsonl");
  EXPECT_EQ(countOf(events, "\n"), 1u);
  EXPECT_NE(events.find("\"uid\":" + std::to_string(korv::test::testUid())), std::string::npos)
      << events;
}

// The group the kernel recorded at connect() decides, not the program a
// connection's process runs when it asks: only the set-group-id host
// connects with the host group. A signed copy without the bit is refused,
// and so is a socket connected by an unsigned process that then forks and
// execs the genuine host, its child speaking over the connection (the
// service's check of /proc/<pid>/exe would find the genuine host there).
TEST(ServiceProgramTest, OnlyConnectionsMadeWithTheHostGroupMayCommand) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "installs set-group-id copies: needs root";
  const auto group = korv::test::testHostGroup();
  ASSERT_TRUE(group) << "cannot create the group " << korv::test::kTestHostGroup;
  korv::test::TestPki::get();
  TempDir files;
  ::chmod(files.path().c_str(), 0755);
  const std::string log = files.path() + "/service.stderr";
  const std::string eventsPath = files.path() + "/events.jsonl";
  Service service({"--events", eventsPath, "--host-group", korv::test::kTestHostGroup}, true,
                  ServiceSetup{false, log});
  const std::string genuine = hostCopy(files.path(), "host-sgid", "maker", *group);
  const std::string withoutBit = hostCopy(files.path(), "host-plain", "maker");
  const std::string attacker = hostCopy(files.path(), "attacker", std::nullopt);

  {
    SCOPED_TRACE("the set-group-id host");
    Host host(service, true, genuine, {service.socketPath()});
    EXPECT_EQ(words(host.ask("rum " + kRum), 4).at(1), "1");
    EXPECT_EQ(host.ask("event 4242 genuine"), "event 1 -");
  }
  {
    SCOPED_TRACE("the signed host without the bit");
    Host host(service, true, withoutBit, {service.socketPath()});
    EXPECT_EQ(host.ask("version"), "version LUMOServiceController 1.0.0.1");
    auto rum = words(host.ask("rum " + kRum), 4);
    ASSERT_EQ(rum.size(), 4u);
    EXPECT_EQ(rum[1], "0");
    EXPECT_NE(rum[3].find("Code=11006"), std::string::npos) << rum[3];
  }
  {
    SCOPED_TRACE("connect, fork, exec the set-group-id host, send from the child");
    SpawnOptions o;
    o.env = service.environment();
    o.args = {"fork-around-exec", service.socketPath(), genuine, attacker};
    Host host(std::make_unique<Child>(KORV_IMPOSTOR_BINARY, o));
    auto event = words(host.ask("event 4243 forged"), 3);
    ASSERT_EQ(event.size(), 3u);
    EXPECT_EQ(event[1], "0");
    EXPECT_NE(event[2].find("Code=11006"), std::string::npos) << event[2];
    EXPECT_EQ(words(host.ask("event 4244 forged"), 3).at(1), "error");
  }
  const std::string text = korv::test::readFile(log);
  const std::string refusal =
      std::string("refused: the caller did not connect with the host group ") +
      korv::test::kTestHostGroup + " (refusal 1 on this connection)";
  EXPECT_EQ(countOf(text, "nativeCommandRequest " + refusal), 1u) << text;
  EXPECT_EQ(countOf(text, "sendEventsToORQ " + refusal), 1u) << text;
  // Only the genuine host's event is in the file.
  const std::string events = korv::test::readFile(eventsPath);
  EXPECT_EQ(countOf(events, "\"eventID\":4242"), 1u) << events;
  EXPECT_EQ(countOf(events, "\n"), 1u) << events;
}

namespace {

// "<dev>:<ino>" of a file, as systemd names a journal stream in JOURNAL_STREAM.
std::string streamId(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// Under journald every line of standard error is one journal entry, "info"
// unless the line starts with its sd-daemon priority. The service prefixes
// its lines when (and only when) standard error is the journal stream that
// JOURNAL_STREAM names; a terminal or a file gets plain lines.
TEST(ServiceProgramTest, DiagnosticsCarryTheirPriorityOnlyOnTheJournalStream) {
  struct Case {
    const char* name;
    bool journalStream;                 // JOURNAL_STREAM names the file
    std::optional<std::string> stream;  // otherwise this value (nullopt: unset)
  } const cases[] = {
      {"standard error is the journal stream", true, std::nullopt},
      {"JOURNAL_STREAM names another file", false, "1:2"},
      {"JOURNAL_STREAM unset", false, std::nullopt},
  };
  const std::map<std::string, std::string> priorityOf = {
      {"ERR", "<3>"}, {"WAR", "<4>"}, {"INF", "<6>"}, {"DBG", "<7>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    const std::string log = files.path() + "/service.stderr";
    korv::test::writeFile(log, "");
    ServiceSetup setup{true, log, {}};
    if (c.journalStream) setup.env["JOURNAL_STREAM"] = streamId(log);
    if (c.stream) setup.env["JOURNAL_STREAM"] = *c.stream;
    {
      // No policy (a warning), --verbose (debug lines), an unknown request
      // (an error) and the start-up lines (info).
      Service service({"--verbose"}, true, setup);
      Host host(service);
      EXPECT_EQ(words(host.ask("rum " + kRum), 4).at(1), "1");
      EXPECT_EQ(words(host.ask("raw 32 3"), 3).at(1), "0");
    }
    std::set<std::string> seen;
    const std::regex record(R"(^(<\d>)?LUMOServiceController\[\d+\] (ERR|WAR|INF|DBG) .*)");
    for (const auto& line : linesOf(korv::test::readFile(log))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, record)) << line;
      seen.insert(m[2]);
      EXPECT_EQ(m[1].str(), c.journalStream ? priorityOf.at(m[2]) : "") << line;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"ERR", "WAR", "INF", "DBG"}));

    // A bad command line (bad options in the unit's environment file) is
    // an error there too.
    const std::string badLog = files.path() + "/bad.stderr";
    korv::test::writeFile(badLog, "");
    ServiceSetup bad = setup;
    bad.stderrFile = badLog;
    if (c.journalStream) bad.env["JOURNAL_STREAM"] = streamId(badLog);
    Service refused({"--bogus"}, /*waitForSocket=*/false, bad);
    EXPECT_EQ(refused.child().wait(10s), 64);
    EXPECT_EQ(linesOf(korv::test::readFile(badLog)).at(0),
              std::string(c.journalStream ? "<3>" : "") +
                  "LUMOServiceController: unknown argument '--bogus'");
  }
}

// At start the service looks at the signing certificate beside each browser
// it knows: one warning, at warning priority, for each whose certificate
// ends within 30 days or has ended, naming the browser, the signer and its
// team, the date in UTC and the days; nothing for a browser signed for long
// or not signed at all. The look ends with a line that counts them.
TEST(ServiceProgramTest, WarnsOfBrowserCertificatesEndingWithinThirtyDays) {
  const auto& pki = korv::test::TestPki::get();  // its root becomes trusted
  (void)pki;
  TempDir files;
  struct Browser {
    const char* name;
    std::optional<std::string> leaf;  // nullopt: unsigned
    std::optional<std::string> warning;
  } const browsers[] = {
      {"chrome", "expiring", "expires on "},
      {"edge", "expired", "expired on 2021-01-01 00:00:00 UTC, "},
      {"chromium", "google", std::nullopt},
      {"unsigned", std::nullopt, std::nullopt},
  };
  std::vector<std::string> args;
  for (const auto& b : browsers) {
    const std::string path = korv::test::copyExecutable(files.path(), b.name);
    if (b.leaf) {
      korv::test::SignOptions sign;
      sign.leaf = *b.leaf;
      sign.identifier = "com.google.Chrome";
      sign.info = {{"CFBundleIdentifier", "com.google.Chrome"}};
      std::string error;
      ASSERT_TRUE(korv::test::signExecutable(path, sign, &error)) << b.name << ": " << error;
    }
    args.insert(args.end(), {"--browser-path", path});
  }
  const std::string log = files.path() + "/service.stderr";
  korv::test::writeFile(log, "");
  ServiceSetup setup{true, log, {}};
  setup.env["JOURNAL_STREAM"] = streamId(log);
  {
    Service service(args, true, setup);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (korv::test::readFile(log).find("browser signing certificates looked at") ==
           std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << korv::test::readFile(log);
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string text = korv::test::readFile(log);
  std::vector<std::string> warnings;
  for (const auto& line : linesOf(text)) {
    if (line.find("signing certificate \"") != std::string::npos) warnings.push_back(line);
  }
  EXPECT_EQ(warnings.size(), 2u) << text;
  for (const auto& b : browsers) {
    SCOPED_TRACE(b.name);
    const std::string path = files.path() + "/" + b.name;
    const std::string head = "browser " + path + ": its signing certificate \"";
    std::vector<std::string> mine;
    for (const auto& w : warnings) {
      if (w.find(head) != std::string::npos) mine.push_back(w);
    }
    if (!b.warning) {
      EXPECT_TRUE(mine.empty()) << mine.front();
      continue;
    }
    ASSERT_EQ(mine.size(), 1u) << text;
    const std::regex warning(
        R"re(^<4>LUMOServiceController\[\d+\] WAR browser (\S+): its signing certificate )re"
        R"re("Developer ID Application: Google LLC \(EQHXZ8M8AV\)" \(team EQHXZ8M8AV\) )re"
        R"re(expire(s|d) on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, (\d+) days? (left|ago): .*)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(mine.front(), m, warning)) << mine.front();
    EXPECT_EQ(m[1].str(), path);
    EXPECT_NE(mine.front().find(*b.warning), std::string::npos) << mine.front();
    if (m[4] == "left") {
      // The expiring certificate ends ten days after the second the PKI
      // was made in: 9 days left, or 10 within that second.
      EXPECT_TRUE(m[3] == "9" || m[3] == "10") << mine.front();
    }
  }
  EXPECT_NE(text.find("browser signing certificates looked at: 3 signed browsers, 2 ending "
                      "within 30 days"),
            std::string::npos)
      << text;
}

// SIGHUP (the unit's ExecReload) reads the policy file again: connected
// hosts stay connected and get the new policy with their next command; the
// log names what changed; an unusable file is refused and the old policy
// kept.
TEST(ServiceProgramTest, HangupReloadsThePolicyWithoutDroppingHosts) {
  TempDir files;
  const std::string policy = files.path() + "/policy.json";
  const std::string log = files.path() + "/service.stderr";
  korv::test::writeFile(policy, R"({"version": 1, "rum_allowed_extensions": ["aaaa", "keep"]})");
  Service service({"--policy", policy}, true, ServiceSetup{true, log, {}});
  Host host(service);

  // The policy a RUM answer carries: version, allow-list, throttle, payload.
  auto answered = [&]() -> std::tuple<int, std::string, int, int> {
    auto rum = words(host.ask("rum " + kRum), 4);
    if (rum.size() != 4 || rum[1] != "1") {
      ADD_FAILURE() << ::testing::PrintToString(rum);
      return {};
    }
    auto response = parse(parse(rum[2])->getValue<std::string>("response"));
    auto m = parse(parse(response->getValue<std::string>("policy"))->getValue<std::string>("rum"));
    return {response->getValue<int>("version"), m->getValue<std::string>("rum_allowed_extensions"),
            m->getValue<int>("rum_throttle_cnt"), m->getValue<int>("max_payload_size")};
  };
  EXPECT_EQ(answered(),
            std::make_tuple(1, "chrome-extension://aaaa/,chrome-extension://keep/", 20, 128));

  auto hangUpAndWaitFor = [&](const std::string& line) {
    ASSERT_EQ(::kill(service.child().pid(), SIGHUP), 0);
    EXPECT_TRUE(
        waitUntil([&] { return korv::test::readFile(log).find(line) != std::string::npos; }, 10s))
        << korv::test::readFile(log);
  };
  korv::test::writeFile(policy, R"({"version": 2, "rum_allowed_extensions": ["keep", "bbbb"],
                                    "rum_throttle_cnt": 30, "max_payload_size": 64})");
  hangUpAndWaitFor("policy reloaded");
  const std::string text = korv::test::readFile(log);
  for (const char* change :
       {"version 1 -> 2", "allowed extensions added: bbbb", "allowed extensions removed: aaaa",
        "rum_throttle_cnt 20 -> 30", "max_payload_size 128 -> 64"}) {
    EXPECT_NE(text.find(change), std::string::npos) << change << "\n" << text;
  }
  EXPECT_EQ(text.find("rum_policy_fetch_interval"), std::string::npos) << "unchanged, yet named";
  EXPECT_EQ(text.find("stopping"), std::string::npos) << text;
  EXPECT_EQ(answered(),
            std::make_tuple(2, "chrome-extension://keep/,chrome-extension://bbbb/", 30, 64));

  korv::test::writeFile(policy, R"({"rum_throttle_cnt": "many"})");
  hangUpAndWaitFor("policy reload refused");
  EXPECT_EQ(std::get<0>(answered()), 2);

  // One connection all along: its two... three commands counted together.
  auto [status, table] = service.control({"status"});
  EXPECT_EQ(status, 0) << table;
  EXPECT_NE(table.find("policy version: 2\nhosts: 1\n"), std::string::npos) << table;
  EXPECT_NE(table.find(std::to_string(host.child().pid()) + " "), std::string::npos) << table;
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}

// `--control status --json` gives one JSON object with every field of the
// table; commands that reach no host say so in a sentence.
TEST(ServiceProgramTest, OperatorStatusAsJsonAndSentencesWhenNoHostAnswers) {
  TempDir files;
  korv::test::writeFile(files.path() + "/policy.json", R"({"version": 5})");
  Service service({"--policy", files.path() + "/policy.json"});
  // The probe that saw the socket up was a connection too: wait until the
  // service has seen it close.
  EXPECT_TRUE(waitUntil(
      [&] { return service.control({"status"}).second.find("hosts: 0\n") != std::string::npos; },
      10s));

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  } const empty[] = {
      {{"clear-logs"}, 1, "no host is connected\n"},
      {{"stop", "--pid", "4194304"}, 1, "no connected host has pid 4194304\n"},
      {{"clear-logs", "--json"}, 64, nullptr},  // --json belongs to status
  };
  for (const auto& c : empty) {
    auto [status, out] = service.control(c.args);
    EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.args) << out;
    if (c.output) {
      EXPECT_EQ(out, c.output) << ::testing::PrintToString(c.args);
    }
  }

  const auto before = std::chrono::system_clock::now();
  Host host(service);
  ASSERT_EQ(words(host.ask("rum " + kRum), 4).at(1), "1");
  // More events at once than a user's burst: some are dropped and counted.
  auto flood = words(host.ask("flood 20 2 10", 60s), 4);
  ASSERT_EQ(flood.size(), 4u);

  // The flood's connections leave the listing once the service has seen
  // them close.
  int status = -1;
  std::string out;
  Poco::JSON::Object::Ptr json;
  EXPECT_TRUE(waitUntil(
      [&] {
        std::tie(status, out) = service.control({"status", "--json"});
        try {
          json = parse(out);
          return status == 0 && json->getArray("hosts") && json->getArray("hosts")->size() == 1;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s))
      << status << " " << out;
  ASSERT_TRUE(json);
  EXPECT_EQ(json->getValue<int>("policyVersion"), 5);
  auto hosts = json->getArray("hosts");
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u) << out;
  auto h = hosts->getObject(0);
  EXPECT_EQ(h->getValue<int64_t>("pid"), host.child().pid());
  EXPECT_EQ(h->getValue<int64_t>("uid"), korv::test::testUid());
  EXPECT_EQ(h->getValue<int64_t>("ppid"), ::getpid());
  EXPECT_EQ(h->getValue<std::string>("parentExecutable"),
            std::filesystem::read_symlink("/proc/self/exe").string());
  const int64_t since = h->getValue<int64_t>("connectedSince");
  EXPECT_GE(since,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(h->getValue<std::string>("connectedSinceUtc").size(), 20u) << out;
  EXPECT_EQ(h->getValue<int64_t>("requests"), 1);
  EXPECT_EQ(h->getValue<int64_t>("events"), 0);  // the flood ran on connections of its own
  EXPECT_EQ(h->getValue<std::string>("state"), "served");
  auto dropped = json->getArray("droppedEvents");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 1u) << out;
  auto d = dropped->getObject(0);
  EXPECT_EQ(d->getValue<int64_t>("uid"), korv::test::testUid());
  EXPECT_EQ(d->getValue<int64_t>("overRate"), std::stoi(flood[2])) << out;
  EXPECT_EQ(d->getValue<int64_t>("overShare"), 0);

  std::tie(status, out) = service.control({"status", "--json", "--pid", "4194304"});
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(parse(out)->getArray("hosts")->size(), 0u) << out;
}

namespace {

// The system journal for a test: the running journald when there is one;
// otherwise systemd-journald started here as a plain root process (volatile
// storage, no kernel log) and, when the test ends, stopped with its sockets,
// its configuration drop-in and its runtime journal removed again, so the
// machine is left as it was found. A lock file keeps two test programs from
// starting one each.
class Journal {
 public:
  static constexpr const char* kSocket = "/run/systemd/journal/socket";
  static constexpr const char* kDropIn = "/run/systemd/journald.conf.d/korv-test.conf";

  Journal() {
    lockFd_ = ::open("/run/lock/korv-test-journald.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
    if (listening()) {
      ready_ = true;
      return;
    }
    namespace fs = std::filesystem;
    for (const char* dir :
         {"/run/systemd/journal", "/run/systemd/journald.conf.d", "/run/log", "/run/log/journal"}) {
      if (!fs::exists(dir)) created_.push_back(dir);
    }
    fs::create_directories(fs::path(kDropIn).parent_path());
    korv::test::writeFile(kDropIn, "[Journal]\nStorage=volatile\nReadKMsg=no\n");
    SpawnOptions o;
    o.env = korv::test::baseEnvironment("/");
    o.dropPrivileges = false;
    journald_ = std::make_unique<Child>("/lib/systemd/systemd-journald", o);
    ready_ = waitUntil([&] { return listening() || journald_->wait(0ms); }, 10s) && listening();
  }
  ~Journal() {
    if (journald_) {
      if (!journald_->wait(0ms)) journald_->kill(SIGTERM);
      journald_->wait(10s);
      std::error_code ec;
      std::filesystem::remove(kDropIn, ec);
      for (const auto& dir : created_) std::filesystem::remove_all(dir, ec);
    }
    if (lockFd_ >= 0) ::close(lockFd_);
  }
  bool ready() const { return ready_; }
  bool startedHere() const { return journald_ != nullptr; }

  // The entries whose `field` is `value`, as `journalctl -o json` gives them
  // (from the system journal, or from the journal file `file`).
  static std::vector<Poco::JSON::Object::Ptr> entries(const std::string& field,
                                                      const std::string& value,
                                                      const std::string& file = "") {
    SpawnOptions o;
    o.env = korv::test::baseEnvironment("/");
    o.dropPrivileges = false;
    o.args = {"--no-pager", "-o", "json", field + "=" + value};
    if (!file.empty()) o.args.push_back("--file=" + file);
    Child journalctl("/usr/bin/journalctl", o);
    journalctl.wait(30s);
    std::vector<Poco::JSON::Object::Ptr> out;
    for (const auto& line : linesOf(journalctl.drainStdout(1s))) {
      if (!line.empty()) out.push_back(parse(line));
    }
    return out;
  }

 private:
  static bool listening() {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  int lockFd_ = -1;
  bool ready_ = false;
  std::vector<std::string> created_;
  std::unique_ptr<Child> journald_;
};

}  // namespace

// Each recorded event goes to the system journal too, with structured
// fields an administrator can filter and forward on; the events file keeps
// its line.
TEST(ServiceProgramTest, RecordedEventsReachTheJournalWithTheirFields) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "starts systemd-journald: needs root";
  Journal journal;
  ASSERT_TRUE(journal.ready()) << "no journal socket at " << Journal::kSocket;
  TempDir files;
  const std::string events = files.path() + "/events.jsonl";
  Service service({"--events", events});
  Host host(service);
  const std::string browser = std::filesystem::read_symlink("/proc/self/exe").string();

  struct Case {
    int64_t id;
    const char* name;
    const char* priority;  // status events: info; error events: warning
  } const cases[] = {
      {3303169, "na_rum_message_throttle", "6"},
      {2254849, "na_rum_extension_id_validation_fail", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key =
        fmt::format("korv-{}-{}-{}", ::getpid(), c.id,
                    std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_EQ(host.ask(fmt::format("event {} {}", c.id, key)), "event 1 -");
    std::vector<Poco::JSON::Object::Ptr> found;
    EXPECT_TRUE(
        waitUntil([&] { return !(found = journal.entries("KORV_EVENT_KEY", key)).empty(); }, 10s));
    ASSERT_EQ(found.size(), 1u);
    const auto& e = found[0];
    const std::map<std::string, std::string> fields = {
        {"PRIORITY", c.priority},
        {"KORV_EVENT_ID", std::to_string(c.id)},
        {"KORV_EVENT_NAME", c.name},
        {"KORV_EVENT_KEY", key},
        {"KORV_EVENT_DATA", ""},
        {"KORV_HOST_PID", std::to_string(host.child().pid())},
        {"KORV_HOST_UID", std::to_string(korv::test::testUid())},
        {"KORV_BROWSER", browser},
        {"SYSLOG_IDENTIFIER", "LUMOServiceController"},
    };
    for (const auto& [field, value] : fields) {
      EXPECT_TRUE(e->has(field)) << field;
      if (e->has(field)) {
        EXPECT_EQ(e->getValue<std::string>(field), value) << field;
      }
    }
    const std::string message = e->getValue<std::string>("MESSAGE");
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(host.child().pid())), std::string::npos) << message;
    EXPECT_NE(korv::test::readFile(events).find(key), std::string::npos);
  }
}

namespace {

// A TCP port of 127.0.0.1 that nothing listens on just now.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool tcpListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The forwarding set-up that docs/OPERATIONS.md shows: systemd-journal-upload
// sends the journal to systemd-journal-remote (here over plain HTTP on
// 127.0.0.1), and the event's fields arrive as they were recorded.
TEST(ServiceProgramTest, EventFieldsSurviveJournalUploadToARemoteJournal) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "starts systemd-journald: needs root";
  for (const char* tool :
       {"/lib/systemd/systemd-journal-remote", "/lib/systemd/systemd-journal-upload"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing (systemd-journal-remote)";
  }
  Journal journal;
  ASSERT_TRUE(journal.ready());
  // Uploading a machine's whole journal is not a test's business: only the
  // small one started here is sent.
  if (!journal.startedHere()) GTEST_SKIP() << "journald runs already; not uploading its journal";
  TempDir files;
  Service service({"--events", files.path() + "/events.jsonl"});
  Host host(service);
  const std::string key = fmt::format("korv-upload-{}-{}", ::getpid(),
                                      std::chrono::steady_clock::now().time_since_epoch().count());
  ASSERT_EQ(host.ask("event 2844673 " + key), "event 1 -");
  ASSERT_TRUE(waitUntil([&] { return !Journal::entries("KORV_EVENT_KEY", key).empty(); }, 10s));

  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string received = files.path() + "/remote.journal";
  SpawnOptions o;
  o.env = korv::test::baseEnvironment("/");
  o.dropPrivileges = false;
  o.args = {fmt::format("--listen-http=127.0.0.1:{}", port), "--output=" + received,
            "--split-mode=none"};
  Child remote("/lib/systemd/systemd-journal-remote", o);
  ASSERT_TRUE(waitUntil([&] { return tcpListening(port) || remote.wait(0ms); }, 10s) &&
              tcpListening(port))
      << remote.drainStderr(500ms);
  o.args = {fmt::format("--url=http://127.0.0.1:{}", port), "--follow=no", "--system"};
  Child upload("/lib/systemd/systemd-journal-upload", o);
  EXPECT_EQ(upload.wait(60s), 0) << upload.drainStderr(500ms);
  remote.kill(SIGTERM);
  remote.wait(10s);

  const auto found = Journal::entries("KORV_EVENT_KEY", key, received);
  ASSERT_EQ(found.size(), 1u) << remote.drainStderr(500ms);
  const std::map<std::string, std::string> fields = {
      {"KORV_EVENT_ID", "2844673"},
      {"KORV_EVENT_NAME", "na_rum_browser_process_validation_fail"},
      {"KORV_HOST_PID", std::to_string(host.child().pid())},
      {"KORV_BROWSER", std::filesystem::read_symlink("/proc/self/exe").string()},
      {"SYSLOG_IDENTIFIER", "LUMOServiceController"},
      {"PRIORITY", "4"},
  };
  for (const auto& [field, value] : fields) {
    EXPECT_EQ(found[0]->optValue<std::string>(field, "<absent>"), value) << field;
  }
}

// One user's connections that ask the version again and again and read the
// answers a trickle at a time (300 bytes a second each) hold none of the
// service's threads: another user's question is answered at once, with 12
// such connections and with the 32 a user may have. Each of them is read
// again only as its answers leave.
TEST(ServiceProgramTest, SlowReadersOfOneUserLeaveAnotherUsersQuestionAnswered) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs two users: run as root";
  TempDir files;
  const std::string log = files.path() + "/service.stderr";
  Service service({}, true, ServiceSetup{true, log});
  // Another user: root, as the service's own operator would be.
  Host other(service, /*viaShell=*/false, KORV_FAKE_HOST_BINARY, {}, /*asTestUser=*/false);
  const std::string answer = "version LUMOServiceController 1.0.0.1";
  ASSERT_EQ(other.ask("version"), answer);

  size_t disconnected = 0;
  for (int connections : {12, 32}) {
    SCOPED_TRACE(std::to_string(connections) + " slow connections");
    SpawnOptions o;
    o.args = {std::to_string(connections), "20000", "1000", "300"};
    o.env = service.environment();
    Child slow(KORV_SLOW_READER_BINARY, o);  // the unprivileged test user
    auto filled = words(readLine(slow, 60s).value_or("<nothing>"), 4);
    ASSERT_EQ(filled.size(), 4u) << ::testing::PrintToString(filled);
    // All open, none read whole: the service stopped reading each of them.
    ASSERT_EQ(filled[1], std::to_string(connections));
    ASSERT_EQ(filled[2], std::to_string(connections));

    // A small question, which the thread that reads it may answer, and a
    // RUM command over the size the read loop decodes (kLoopDecodeLimit),
    // which a delivery worker answers.
    auto timed = [&](const std::string& line) {
      const auto start = std::chrono::steady_clock::now();
      std::string got = other.ask(line);
      return std::make_pair(got, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start));
    };
    const auto [version, versionTook] = timed("version 5000");
    EXPECT_EQ(version, answer);
    const std::string large = R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}","pad":")" +
                              std::string(korv::ipc::kLoopDecodeLimit, 'p') + "\"}";
    const auto [rum, rumTook] = timed("rum " + large);
    EXPECT_EQ(words(rum, 4).at(1), "1") << rum.substr(0, 200);
    std::cout << "[ figures ] another user's questions with " << connections
              << " slow-reading connections of one user open (" << filled[3]
              << " questions asked): version answered in " << versionTook.count()
              << " ms, a RUM command of " << large.size() << " bytes in " << rumTook.count()
              << " ms\n";
    EXPECT_LT(versionTook, 1s);
    EXPECT_LT(rumTook, 1s);

    slow.closeStdin();
    EXPECT_EQ(slow.wait(30s), 0);
    // Their connections are gone before the next round: the user may have
    // 32 at once.
    disconnected += static_cast<size_t>(connections);
    EXPECT_TRUE(waitUntil(
        [&] { return countOf(korv::test::readFile(log), "host disconnected") >= disconnected; },
        30s))
        << korv::test::readFile(log).size();
  }
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}

// Before anybody vouches for a caller, the service buffers no more than the
// version question needs: 32 connections (root's here, not made with the
// host group) each announcing a 64 MiB frame and sending 8 MiB of it are
// refused at the announcement, so the service's peak stays far below what
// they sent (256 MiB), and another user is answered meanwhile.
TEST(ServiceProgramTest, UnverifiedCallersCannotMakeTheServiceBufferMegabytes) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "the callers must not be the hosts' user";
  TempDir files;
  ::chmod(files.path().c_str(), 0755);
  const std::string log = files.path() + "/service.stderr";
  Service service({"--host-group", korv::test::kTestHostGroup}, true, ServiceSetup{false, log});
  ASSERT_TRUE(korv::test::testHostGroup());
  const pid_t pid = service.child().pid();
  const uint64_t before = statusKiB(pid, "VmHWM");

  constexpr int kConnections = 32;
  constexpr size_t kSent = 8u << 20;
  std::vector<int> sockets;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, service.socketPath().c_str(), sizeof addr.sun_path - 1);
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets.push_back(fd);
  }
  const uint32_t announced = htole32(64u << 20);
  const std::string chunk(64 * 1024, 'x');
  size_t sent = 0;
  for (int fd : sockets) {
    (void)!::send(fd, &announced, sizeof announced, MSG_NOSIGNAL);
  }
  // Round robin, as a trickle from all of them would arrive; a send waits
  // while the service reads (at most a few seconds, should it stop).
  const timeval wait{5, 0};
  for (int fd : sockets) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  for (size_t round = 0; round < kSent / chunk.size(); ++round) {
    for (int fd : sockets) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  Host other(service, /*viaShell=*/true);
  EXPECT_EQ(other.ask("version"), "version LUMOServiceController 1.0.0.1");
  const uint64_t peak = statusKiB(pid, "VmHWM");
  for (int fd : sockets) ::close(fd);
  std::cout << "[ figures ] service peak resident " << before << " KiB before, " << peak
            << " KiB after " << sent / 1024 << " KiB offered on " << kConnections
            << " unverified connections\n";
  if (!korv::test::underSanitizer()) {
    EXPECT_LT(peak, before + 64 * 1024) << "the service buffered what nobody vouched for";
  }
  const std::string text = korv::test::readFile(log);
  EXPECT_NE(text.find("refused (limit 16384)"), std::string::npos) << text.substr(0, 4000);
}

// When the connection total is full, a user holding less than an equal share
// still gets in, in place of the newest connection of the user holding the
// most (the total lowered to 8 for the test; root's idle connections play
// the accounts that filled it).
TEST(ServiceProgramTest, AUserBelowAnEqualShareGetsInWhenAllAreTaken) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "the fillers must not be the hosts' user";
  TempDir files;
  const std::string log = files.path() + "/service.stderr";
  Service service({"--max-connections", "8"}, true, ServiceSetup{true, log});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, service.socketPath().c_str(), sizeof addr.sun_path - 1);
  // The helper's own probe of the socket has come and gone.
  ASSERT_TRUE(
      waitUntil([&] { return countOf(korv::test::readFile(log), "host disconnected") == 1; }, 10s));
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fillers.push_back(fd);
  }
  // All 8 are root's: once the service has them, the test user's host gets
  // in, and one filler is closed.
  ASSERT_TRUE(waitUntil(
      [&] { return countOf(korv::test::readFile(log), "host connected: pid") == 9; }, 10s));
  Host host(service, /*viaShell=*/true);
  EXPECT_EQ(host.ask("version"), "version LUMOServiceController 1.0.0.1");
  const std::string text = korv::test::readFile(log);
  EXPECT_NE(text.find("all 8 connections are open: the newest of uid 0, the largest holder, is "
                      "closed"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("connections are open (limit 8)"), std::string::npos) << text;
  for (int fd : fillers) ::close(fd);
}

// A unit's service starts with the usual soft descriptor limit of 1,024;
// a connection total that needs more (each connection may hold two) has the
// service raise its own soft limit up to the hard one, or its accepts would
// fail with EMFILE past about 500 connections.
TEST(ServiceProgramTest, RaisesItsDescriptorLimitToWhatItsConnectionTotalNeeds) {
  constexpr size_t kTotal = 2000;
  const rlim_t needed = korv::service::descriptorsFor(kTotal);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < needed) {
    GTEST_SKIP() << "the hard limit " << saved.rlim_max << " is below " << needed;
  }
  // The service inherits the lowered limit; this process gets its own back
  // once the service is up.
  const rlimit low{1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Service service({"--max-connections", std::to_string(kTotal)});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::ifstream in("/proc/" + std::to_string(service.child().pid()) + "/limits");
  std::string line;
  uint64_t soft = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) soft = std::stoull(line.substr(26));
  }
  EXPECT_GE(soft, needed);
}

namespace {

// A plain socket to the service: root's, which the test service counts as
// a host (--allow-unsigned-hosts), so its frames reach the decoder.
int connectRaw(const std::string& path) {
  const int fd = korv::test::connectUnix(path);
  if (fd < 0) return -1;
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

bool sendFrame(int fd, const std::vector<uint8_t>& body) {
  const uint32_t length = htole32(static_cast<uint32_t>(body.size()));
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame.append(reinterpret_cast<const char*>(body.data()), body.size());
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// What the service does with the connection next: "closed", "answered" (a
// frame came back), or "silent" (nothing within the receive timeout).
std::string outcomeOf(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 ? "closed" : n > 0 ? "answered" : errno == ECONNRESET ? "closed" : "silent";
}

}  // namespace

// Requests the host's archiver never writes, within the frame a verified
// host may send: one 1,000-entry dictionary named 40 times from an array,
// padded with 20,000 objects nothing refers to. Sixteen at once are each
// refused by the decoder (the connection closed, the reason logged) instead
// of being expanded into tens of megabytes; another user is answered
// meanwhile.
TEST(ServiceProgramTest, ArchivesThatExpandFarBeyondTheirFrameAreRefused) {
  TempDir files;
  const std::string log = files.path() + "/service.stderr";
  Service service({}, true, ServiceSetup{true, log});
  const auto archive = korv::test::expandingArchive({40, 1000, 1, 20000});
  ASSERT_FALSE(archive.empty());
  std::vector<int> sockets;
  for (int i = 0; i < 16; ++i) {
    const int fd = connectRaw(service.socketPath());
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
  }
  for (int fd : sockets) EXPECT_TRUE(sendFrame(fd, archive));
  Host other(service, /*viaShell=*/true);
  EXPECT_EQ(other.ask("version"), "version LUMOServiceController 1.0.0.1");
  for (int fd : sockets) {
    EXPECT_EQ(outcomeOf(fd), "closed") << archive.size() << " bytes";
    ::close(fd);
  }
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(korv::test::readFile(log), "archive expands to too many") == 16; }, 10s))
      << korv::test::readFile(log).substr(0, 4000);
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}

// One user's 32 connections each trickling the longest frame a verified
// host may send (272 KiB under the default policy, one byte short of whole)
// make the service hold the user's budget of bytes in flight (1 MiB), not
// 32 frames (8.5 MiB): the rest waits in the kernel's socket buffers, and
// another user is answered meanwhile.
TEST(ServiceProgramTest, OneUsersFramesInFlightAreHeldToItsBudget) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs two users: run as root";
  TempDir files;
  const std::string log = files.path() + "/service.stderr";
  Service service({}, true, ServiceSetup{true, log});
  Host other(service, /*viaShell=*/true);  // the test user
  ASSERT_EQ(other.ask("version"), "version LUMOServiceController 1.0.0.1");
  const pid_t pid = service.child().pid();
  const uint64_t before = statusKiB(pid, "VmHWM");

  const size_t frame = korv::service::maxVerifiedFrameBytes(128);
  std::vector<int> sockets;
  for (size_t i = 0; i < korv::service::kMaxConnectionsPerUid; ++i) {
    const int fd = connectRaw(service.socketPath());
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
  }
  // Round robin without blocking, as 32 trickles arrive, until every frame
  // but its last byte is sent or the service reads nothing more for half a
  // second (well within the frames' 5 s).
  const uint32_t length = htole32(static_cast<uint32_t>(frame));
  std::string stream(reinterpret_cast<const char*>(&length), sizeof length);
  stream.append(frame - 1, 'x');
  std::vector<size_t> sent(sockets.size(), 0);
  size_t total = 0;
  const auto started = std::chrono::steady_clock::now();
  while (total < sockets.size() * stream.size() &&
         std::chrono::steady_clock::now() - started < 4s) {
    std::vector<pollfd> waiting;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (sent[i] < stream.size()) waiting.push_back({sockets[i], POLLOUT, 0});
    }
    if (::poll(waiting.data(), waiting.size(), 500) <= 0) break;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (sent[i] == stream.size()) continue;
      const size_t chunk = std::min<size_t>(16 * 1024, stream.size() - sent[i]);
      const ssize_t n =
          ::send(sockets[i], stream.data() + sent[i], chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
      }
    }
  }
  EXPECT_EQ(other.ask("version"), "version LUMOServiceController 1.0.0.1");
  const uint64_t peak = statusKiB(pid, "VmHWM");
  for (int fd : sockets) ::close(fd);
  // The bound below means something only if far more than the budget was
  // offered (the rest waits in the kernel's socket buffers): a service too
  // slow to read would otherwise pass it by having read little.
  EXPECT_GT(total, 2 * korv::service::kUserBytesInFlight) << "the attack offered too little";
  std::cout << "[ figures ] service peak resident " << before << " KiB before, " << peak
            << " KiB after " << total / 1024 << " KiB offered on " << sockets.size()
            << " connections of one user trickling " << frame / 1024 << " KiB frames\n";
  if (!korv::test::underSanitizer()) {
    // The budget, and 2 MiB for the allocator and the threads (the 32
    // frames would take 8.5 MiB).
    EXPECT_LT(peak, before + korv::service::kUserBytesInFlight / 1024 + 2 * 1024)
        << "the service held more than one user's budget of frames";
  }
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}

// A verified host's frames are capped by the policy's payload size: twice
// the text (stored as UTF-16 when not all ASCII) and 16 KiB for the archive
// around it, 18 KiB under a policy of 1 KiB. A policy reloaded with SIGHUP
// sets the cap of the connections made after it; one made before keeps its
// own.
TEST(ServiceProgramTest, AVerifiedHostsFramesAreCappedByThePolicysPayloadSize) {
  TempDir files;
  const std::string policy = files.path() + "/policy.json";
  const std::string log = files.path() + "/service.stderr";
  korv::test::writeFile(policy, R"({"rum_allowed_extensions": ["aaaa"], "max_payload_size": 1})");
  Service service({"--policy", policy}, true, ServiceSetup{true, log, {}});
  Host before(service, /*viaShell=*/true);
  ASSERT_EQ(before.ask("version"), "version LUMOServiceController 1.0.0.1");

  korv::test::writeFile(policy, R"({"rum_allowed_extensions": ["aaaa"], "max_payload_size": 64})");
  ASSERT_EQ(::kill(service.child().pid(), SIGHUP), 0);
  ASSERT_TRUE(waitUntil(
      [&] { return korv::test::readFile(log).find("policy reloaded") != std::string::npos; }, 10s));
  Host after(service, /*viaShell=*/true);
  const std::string upload = "rum " + std::string(40 * 1024, 'x');
  EXPECT_EQ(words(after.ask(upload), 2).at(1).substr(0, 2), "1 ");
  EXPECT_EQ(words(before.ask(upload), 3).at(1), "error");
  const std::string text = korv::test::readFile(log);
  EXPECT_NE(text.find("bytes refused (limit 18432)"), std::string::npos) << text.substr(0, 4000);
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}
