// The real LUMOServiceController binary, driven through FakeHost processes
// (run as the unprivileged test user when the tests run as root, so the
// socket's reach is tested too) and through its own --control command.
#include <gtest/gtest.h>
#include <signal.h>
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
#include <memory>
#include <sstream>
#include <thread>

#include "platform/ipc/FrameChannel.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using korv::test::Child;
using korv::test::SpawnOptions;
using korv::test::TempDir;

namespace {

constexpr const char* kServiceName = "com.korvane.LUMOServiceController";
constexpr const char* kExtension = "abcdefghijklmnopabcdefghijklmnop";

bool connectable(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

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
  Host(const Service& service, bool viaShell = false,
       const std::string& binary = KORV_FAKE_HOST_BINARY, bool asTestUser = true) {
    SpawnOptions o;
    o.env = service.environment();
    o.dropPrivileges = asTestUser;
    if (viaShell) {
      o.args = {"-c", binary + "; exit $?"};
      child_ = std::make_unique<Child>("/bin/sh", o);
    } else {
      child_ = std::make_unique<Child>(binary, o);
    }
  }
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
  EXPECT_NE(out.find("end 2 2\n"), std::string::npos) << out;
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
  EXPECT_NE(out.find("end 0 0"), std::string::npos) << out;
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
      {"--allow-unsigned-hosts"},     {"--fail-rum"},           {"--no-handshake"},
      {"--handshake-delay-ms", "10"}, {"--rum-delay-ms", "10"}, {"--no-listen"},
      {"--events-file-cap", "65536"}};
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

// Polls (real time, 20 ms steps) until `done` holds.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Every closed connection used to leave its queue's thread behind, deadlocked
// on itself; a user could pin thousands of the root service's threads.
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
  EXPECT_TRUE(pollUntil([&] { return threadsOf(pid) <= bound; }, 30s))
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
  // connection is the user's 32nd.
  EXPECT_EQ(host.ask("flood 40 1 10", 60s), "flood 31 0 9");
  const std::string text = korv::test::readFile(log);
  EXPECT_NE(text.find("refused: 32 connections of this user are open (limit 32) (refusal 1 of "
                      "this user)"),
            std::string::npos)
      << text;
  // Once they are closed, the user's connections are served again.
  EXPECT_TRUE(pollUntil([&] { return host.ask("flood 8 1 10") == "flood 8 0 0"; }, 20s));
}

// A flood of large events from one user: each connection is held to its
// burst and rate, and the events file is rotated at its cap, so the disk
// holds at most twice the cap however long the flood lasts.
TEST(ServiceProgramTest, EventFloodKeepsTheEventsFileWithinItsCap) {
  TempDir files;
  const std::string events = files.path() + "/events.jsonl";
  const std::string log = files.path() + "/service.stderr";
  constexpr size_t kCap = 64 * 1024;
  Service service({"--events", events, "--events-file-cap", std::to_string(kCap)}, true,
                  ServiceSetup{true, log});
  Host host(service);
  // The user's 31 other connections x 100 events of 4,000 bytes: 12.4 MB
  // offered.
  const auto start = std::chrono::steady_clock::now();
  auto tally = words(host.ask("flood 31 100 4000", 120s), 4);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  ASSERT_EQ(tally.size(), 4u);
  const int ok = std::stoi(tally[1]), limited = std::stoi(tally[2]), other = std::stoi(tally[3]);
  EXPECT_EQ(ok + limited + other, 3100);
  EXPECT_EQ(other, 0);
  // 30 at once per connection, one a second after that.
  EXPECT_GE(ok, 31 * 30);
  EXPECT_LE(ok, 31 * (30 + seconds + 1)) << "the rate limit did not hold in " << seconds << " s";

  namespace fs = std::filesystem;
  const uintmax_t current = fs::file_size(events), rotated = fs::file_size(events + ".1");
  std::cout << "[ figures ] " << ok << " events accepted, " << limited
            << " rate-limited; events file " << current << " bytes, rotated " << rotated
            << " bytes, cap " << kCap << "; service peak resident "
            << statusKiB(service.child().pid(), "VmHWM") << " KiB\n";
  EXPECT_LE(current, kCap);
  EXPECT_LE(rotated, kCap);
  EXPECT_GT(rotated, kCap / 2) << "rotated early";
  for (const std::string& path : {events, events + ".1"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_EQ(parse(line)->getValue<int64_t>("eventID"), 3303169);
    }
  }
  const std::string text = korv::test::readFile(log);
  EXPECT_NE(text.find("moved to " + events + ".1"), std::string::npos);
  // Refusals are logged at the 1st, 10th, 100th... per connection only.
  EXPECT_LE(countOf(text, "event refused, over 30 at once"), 31u * 3) << text.size();

  // Oversized texts are refused as malformed, with result 0.
  auto big = words(host.ask("flood 1 1 4097"), 4);
  EXPECT_EQ(big, (std::vector<std::string>{"flood", "0", "0", "1"}));
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}

// RUM commands and events are taken only from a caller whose executable
// carries a valid signature of the maker's team; the version question stays
// open to all.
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
  Service service({"--events", files.path() + "/events.jsonl"}, true, ServiceSetup{false, log});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = korv::test::copyExecutable(
        files.path(), std::string("host-") + (c.leaf ? *c.leaf : "unsigned"),
        KORV_FAKE_HOST_BINARY);
    if (c.leaf) {
      korv::test::SignOptions sign;
      sign.leaf = *c.leaf;
      sign.identifier = "com.korvane.orq.rum.native.app";
      std::string error;
      ASSERT_TRUE(korv::test::signExecutable(copy, sign, &error)) << error;
    }
    Host host(service, /*viaShell=*/true, copy);
    EXPECT_EQ(host.ask("version"), "version LUMOServiceController 1.0.0.1");
    auto rum = words(host.ask("rum " + kRum), 4);
    auto event = words(host.ask("event 3303169 reason"), 3);
    ASSERT_EQ(rum.size(), 4u);
    ASSERT_EQ(event.size(), 3u);
    EXPECT_EQ(rum[1], c.served ? "1" : "0");
    EXPECT_EQ(event[1], c.served ? "1" : "0");
    if (!c.served) {
      EXPECT_NE(rum[3].find("Code=11006"), std::string::npos) << rum[3];
      EXPECT_NE(event[2].find("Code=11006"), std::string::npos) << event[2];
    }
  }
  (void)pki;
  const std::string text = korv::test::readFile(log);
  EXPECT_EQ(countOf(text,
                    "nativeCommandRequest refused: the caller is not signed by the maker's "
                    "team (refusal 1 on this connection)"),
            3u)
      << text;
  // Only the maker's host reached the events file.
  EXPECT_EQ(countOf(korv::test::readFile(files.path() + "/events.jsonl"), "\n"), 1u);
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
  Host other(service, /*viaShell=*/false, KORV_FAKE_HOST_BINARY, /*asTestUser=*/false);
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
    EXPECT_TRUE(pollUntil(
        [&] { return countOf(korv::test::readFile(log), "host disconnected") >= disconnected; },
        30s))
        << korv::test::readFile(log).size();
  }
  EXPECT_FALSE(service.child().wait(0ms)) << "the service ended";
}
