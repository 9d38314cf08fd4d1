// KRXPCClient against the real LUMOServiceController: signed copies of the
// service binary (test PKI, trusted through SSL_CERT_FILE), run as root when
// the tests run as root, on a socket directory of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "korv/BuildSettings.h"
#include "platform/XpcTestArchives.h"
#include "platform/ipc/FrameChannel.h"
#include "platform/security/Security.h"
#include "support/FoundationLogCapture.h"
#include "support/SigningFixtures.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRXPCClient.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/XPCProtocol.h"

using namespace std::chrono_literals;
using korv::test::Child;
using korv::test::connectable;
using korv::test::FoundationLogCapture;
using korv::test::SignOptions;
using korv::test::SpawnOptions;
using korv::test::TempDir;

namespace {

constexpr const char* kServiceName = "com.korvane.LUMOServiceController";
const std::string kVersion = korv::build::kBundleShortVersion;

// How a copy of the service is signed.
enum class Signing { MakerHardened, Unsigned, OtherTeam, NotHardened, OtherVersion };

SignOptions signOptions(Signing s) {
  SignOptions o;
  o.leaf = s == Signing::OtherTeam ? "other" : "maker";
  o.identifier = kServiceName;
  o.flags = s == Signing::NotHardened ? 0 : korv::security::kSecCodeSignatureRuntime;
  o.info = {{"CFBundleIdentifier", kServiceName},
            {"CFBundleShortVersionString", s == Signing::OtherVersion ? "0.9" : kVersion}};
  return o;
}

// One signed copy per kind, made once per test program.
const std::string& serviceCopy(Signing s) {
  static TempDir dir;
  static std::map<Signing, std::string> copies;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto it = copies.find(s);
  if (it != copies.end()) return it->second;
  std::string name = "LUMOServiceController-" + std::to_string(static_cast<int>(s));
  std::string path = korv::test::copyExecutable(dir.path(), name, KORV_SERVICE_BINARY);
  if (s != Signing::Unsigned) {
    std::string error;
    if (!korv::test::signExecutable(path, signOptions(s), &error)) {
      ADD_FAILURE() << "signing failed: " << error;
    }
  }
  return copies[s] = path;
}

// A service copy running on `socketDir` (as root when the tests are root).
class RunningService {
 public:
  RunningService(const std::string& socketDir, Signing signing, std::vector<std::string> args = {})
      : socketPath_(socketDir + "/" + kServiceName) {
    SpawnOptions o;
    o.args = std::move(args);
    // This test program is the host here, and it carries no signature.
    o.args.insert(o.args.begin(), "--allow-unsigned-hosts");
    o.env = korv::test::baseEnvironment(socketDir);
    o.env["KORV_SERVICE_SOCKET_DIR"] = socketDir;
    o.dropPrivileges = false;
    child_ = std::make_unique<Child>(serviceCopy(signing), o);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!connectable(socketPath_)) {
      if (std::chrono::steady_clock::now() > deadline || child_->wait(0ms)) {
        ADD_FAILURE() << "service did not come up: " << child_->drainStderr(500ms);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RunningService() {
    child_->kill(SIGKILL);
    child_->wait(10s);
  }
  void kill() {
    child_->kill(SIGKILL);
    child_->wait(10s);
  }
  pid_t pid() const { return child_->pid(); }
  const std::string& socketPath() const { return socketPath_; }
  // A number from /proc/<pid>/status ("VmHWM", "VmRSS" in KiB, "Threads").
  long status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  bool alive() { return !child_->wait(0ms); }

 private:
  std::string socketPath_;
  std::unique_ptr<Child> child_;
};

// The host side's exported object: the service never calls it here.
class IdleHost final : public KRAXPCProtocol {
 public:
  void executeRequest(KRXPCRequestRef, ResponseHandler handler) override {
    handler(KRXPCResponse::responseFromBoolResult(true));
  }
  void getVersionWithReply(VersionReply reply) override { reply(std::string("test host")); }
};

class ClientAgainstServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korv::test::TestPki::get();  // trust the test root before any check runs
    ::setenv("KORV_SERVICE_SOCKET_DIR", socketDir_.path().c_str(), 1);
    log_ = FoundationLogCapture::install();
    client_ = KRXPCClient::initWithService(
        kServiceName, XPCProtocol::protocol(), KRAXPCProtocol::protocol(),
        KRAXPCExportedObject::make(std::make_shared<IdleHost>()));
    client_->setShouldMatchProcessVersion(false);
  }
  void TearDown() override {
    client_->reset();
    KRFoundationLogger::setLoggerObject(nullptr);
  }

  size_t countLog(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : log_->lines()) n += l == line;
    return n;
  }
  std::optional<fnd::Error> connect() {
    std::optional<fnd::Error> error;
    bool called = false;
    client_->connectWithCompletion([&](auto, std::optional<fnd::Error> e) {
      called = true;
      error = e;
    });
    EXPECT_TRUE(called);
    return error;
  }

  // Waits (real time, bounded) for something another thread does.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // One RUM command through the client; its answer text, or nullopt when
  // none came within `limit`.
  std::optional<std::string> rumCommand(std::chrono::milliseconds limit = 5s) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto once = std::make_shared<std::once_flag>();
    auto finish = [done, once](std::optional<std::string> v) {
      std::call_once(*once, [&] { done->set_value(std::move(v)); });
    };
    auto future = done->get_future();
    client_->connectAndGetProxyObjectWithCompletion(
        [finish](std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error>) {
          if (!proxy) return finish(std::nullopt);
          proxy->executeRequest(
              std::make_shared<KRXPCRequest>(
                  KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
                  fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(std::string("{}"))}}),
              [finish](KRXPCResponseRef r) {
                std::optional<std::string> answer;
                if (r && r->responseInfo())
                  if (auto a = fnd::findString(*r->responseInfo(), KRXPCResponseParamsKey))
                    answer = *a;
                finish(answer);
              });
        });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  const std::string kCreating =
      std::string("INF No valid connection available. Creating one for service ") + kServiceName;
  TempDir socketDir_;
  std::shared_ptr<FoundationLogCapture> log_;
  std::shared_ptr<KRXPCClient> client_;
};

}  // namespace

TEST_F(ClientAgainstServiceTest, TwoThreadsAskingAtOnceShareOneHandshake) {
  // A slow handshake, so the second caller surely arrives during the first's.
  RunningService service(socketDir_.path(), Signing::MakerHardened,
                         {"--handshake-delay-ms", "300"});
  struct First {
    std::mutex m;
    std::shared_ptr<KRAXPCProtocol> proxy;
    std::optional<fnd::Error> error;
    bool called = false;
  };
  auto a = std::make_shared<First>(), b = std::make_shared<First>();
  // A proxy's error handler holds the completion, which holds the slot that
  // holds the proxy: break that cycle when the test ends, however it ends.
  struct BreakCycle {
    std::shared_ptr<First> a, b;
    ~BreakCycle() {
      a->proxy.reset();
      b->proxy.reset();
    }
  } breakCycle{a, b};
  auto ask = [this](std::shared_ptr<First> slot) {
    client_->connectAndGetProxyObjectWithCompletion(
        [slot](std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error> error) {
          std::lock_guard lock(slot->m);
          if (slot->called) return;  // a later failure call, not this test's concern
          slot->called = true;
          slot->proxy = proxy;
          slot->error = error;
        });
  };
  std::thread t1(ask, a), t2(ask, b);
  t1.join();
  t2.join();
  ASSERT_TRUE(a->proxy) << (a->error ? a->error->description() : "");
  ASSERT_TRUE(b->proxy) << (b->error ? b->error->description() : "");
  EXPECT_EQ(countLog(kCreating), 1u);
  auto ca = std::dynamic_pointer_cast<KRAXPCRemoteProxy>(a->proxy)->connection();
  auto cb = std::dynamic_pointer_cast<KRAXPCRemoteProxy>(b->proxy)->connection();
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ca, client_->clientConnection());

  // And the connection carries a RUM command to a real answer.
  std::mutex m;
  KRXPCResponseRef response;
  a->proxy->executeRequest(
      std::make_shared<KRXPCRequest>(
          KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
          fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(std::string("{}"))}}),
      [&](KRXPCResponseRef r) {
        std::lock_guard lock(m);
        response = r;
      });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return response != nullptr;
  }));
  EXPECT_EQ(response->result(), KRXPCResultSuccess);
  ASSERT_TRUE(response->responseInfo());
  auto answer = fnd::findString(*response->responseInfo(), KRXPCResponseParamsKey);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("{\"response\":", 0), 0u) << *answer;
}

TEST_F(ClientAgainstServiceTest, ServiceThatNeverAnswersReleasesTheCallerWith11004) {
  RunningService service(socketDir_.path(), Signing::MakerHardened, {"--no-handshake"});
  korv::test::ManualClock clock;
  client_->setClock(clock);
  std::optional<fnd::Error> error;
  std::shared_ptr<korv::ipc::Connection> connection;
  std::thread caller([&] {
    client_->connectWithCompletion([&](auto c, std::optional<fnd::Error> e) {
      connection = c;
      error = e;
    });
  });
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(KRXPCClient::kHandshakeTimeout);
  caller.join();
  EXPECT_FALSE(connection);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), KRXPCErrorDomain);
  EXPECT_EQ(error->code(), KRXPCErrorConnectionTimeout);
  EXPECT_EQ(error->localizedDescription(), "Timedout connecting to XPC");
  EXPECT_FALSE(client_->clientConnection());
}

TEST_F(ClientAgainstServiceTest, OnlyAHardenedServiceOfTheMakersTeamIsKept) {
  struct Row {
    const char* name;
    Signing signing;
    bool matchVersion;
    bool safe;
  } rows[] = {
      {"maker, hardened", Signing::MakerHardened, false, true},
      {"maker, hardened, same version asked", Signing::MakerHardened, true, true},
      {"unsigned", Signing::Unsigned, false, false},
      {"another team", Signing::OtherTeam, false, false},
      {"no hardened runtime", Signing::NotHardened, false, false},
      {"other version, not asked", Signing::OtherVersion, false, true},
      {"other version, asked", Signing::OtherVersion, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunningService service(socketDir_.path(), row.signing);
    client_->setShouldMatchProcessVersion(row.matchVersion);
    auto error = connect();
    if (row.safe) {
      EXPECT_FALSE(error) << error->description();
      EXPECT_TRUE(client_->clientConnection());
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), KRXPCErrorUnsafeConnection);
      EXPECT_EQ(error->localizedDescription(),
                std::string("Not connecting to service ") + kServiceName + " because its unsafe.");
      EXPECT_FALSE(client_->clientConnection());
    }
    client_->reset();
  }
}

TEST_F(ClientAgainstServiceTest, ServiceDeathCallsTheHandlersAndTheNextRequestHandshakesAgain) {
  // Shared with the handler: the fixture's TearDown resets the client after
  // this frame is gone, and the handler runs then too.
  auto disconnections = std::make_shared<std::atomic<int>>(0);
  client_->setDisconnectionHandler([disconnections] { ++*disconnections; });
  {
    RunningService service(socketDir_.path(), Signing::MakerHardened);
    ASSERT_FALSE(connect());
    ASSERT_TRUE(client_->clientConnection());
    service.kill();
    ASSERT_TRUE(eventually([&] { return disconnections->load() == 1; }));
  }
  EXPECT_FALSE(client_->clientConnection());
  auto lines = log_->lines();
  EXPECT_TRUE(
      std::count(lines.begin(), lines.end(), "ERR XPC connection interrupted from remote side") +
          std::count(lines.begin(), lines.end(),
                     "ERR XPC connection invalidated from remote side") >=
      1);

  RunningService restarted(socketDir_.path(), Signing::MakerHardened);
  ASSERT_FALSE(connect());
  EXPECT_TRUE(client_->clientConnection());
  EXPECT_EQ(countLog(kCreating), 2u);
  EXPECT_EQ(disconnections->load(), 1);
}

TEST_F(ClientAgainstServiceTest, FailingProxyCallsItsCompletionAgain) {
  // The RUM command stays unanswered until the service dies under it.
  RunningService service(socketDir_.path(), Signing::MakerHardened, {"--rum-delay-ms", "60000"});
  struct Calls {
    std::mutex m;
    std::vector<std::pair<bool, std::optional<fnd::Error>>> seen;  // (proxy given, error)
    std::thread::id firstThread;
    std::thread::id secondThread;
  };
  auto calls = std::make_shared<Calls>();
  std::shared_ptr<KRAXPCProtocol> proxy;
  client_->connectAndGetProxyObjectWithCompletion(
      [calls, &proxy](std::shared_ptr<KRAXPCProtocol> p, std::optional<fnd::Error> e) {
        std::lock_guard lock(calls->m);
        if (calls->seen.empty()) {
          proxy = p;
          calls->firstThread = std::this_thread::get_id();
        } else {
          calls->secondThread = std::this_thread::get_id();
        }
        calls->seen.emplace_back(p != nullptr, e);
      });
  ASSERT_TRUE(proxy);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  proxy->executeRequest(
      std::make_shared<KRXPCRequest>(
          KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
          fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(std::string("{}"))}}),
      [answered](KRXPCResponseRef) { *answered = true; });
  service.kill();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(calls->m);
    return calls->seen.size() == 2;
  }));
  std::lock_guard lock(calls->m);
  EXPECT_TRUE(calls->seen[0].first);
  EXPECT_FALSE(calls->seen[0].second);
  EXPECT_FALSE(calls->seen[1].first);
  ASSERT_TRUE(calls->seen[1].second);
  EXPECT_EQ(calls->firstThread, std::this_thread::get_id());
  EXPECT_NE(calls->secondThread, std::this_thread::get_id());
  EXPECT_FALSE(*answered);
  EXPECT_FALSE(client_->clientConnection());
  EXPECT_EQ(countLog("ERR Proxy object failure handler called with error: " +
                     calls->seen[1].second->description()),
            1u);
}

// A raw socket to the service, for what no well-behaved host sends.
int rawConnect(const std::string& path) {
  return korv::test::connectUnix(path);
}

bool sendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A policy whose payload size lets a verified host send frames up to the
// transport's own limit, for the tests of what the decoder and the read
// loop do with frames that large.
std::vector<std::string> largestFrames(const std::string& dir) {
  const std::string policy = dir + "/largest-frames.json";
  korv::test::writeFile(policy, R"({"max_payload_size": 32768})");
  return {"--policy", policy};
}

TEST_F(ClientAgainstServiceTest, AliasingArchiveLeavesTheServiceWithinAMemoryBoundAndServing) {
  RunningService service(socketDir_.path(), Signing::MakerHardened,
                         largestFrames(socketDir_.path()));
  ASSERT_TRUE(rumCommand());
  const long baselineKiB = service.status("VmRSS");

  // 32 MiB of offset table, every entry naming one empty string.
  const auto archive = korv::test::aliasingPlist(32u << 20);
  int fd = rawConnect(service.socketPath());
  ASSERT_GE(fd, 0);
  const uint32_t length = static_cast<uint32_t>(archive.size());  // little-endian host
  ASSERT_TRUE(sendAll(fd, &length, sizeof length));
  ASSERT_TRUE(sendAll(fd, archive.data(), archive.size()));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // refused: the service closed its end
  ::close(fd);

  // The frame itself, once more while its buffer last grew, and small
  // change: twice the frame and 32 MiB over the resting size.
  // Under a sanitizer the allocator keeps freed blocks in quarantine and
  // pads every block, so the same work shows about twice the memory; the
  // blow-up this guards against was twenty times the frame.
  const long slack = korv::test::underSanitizer() ? 2 : 1;
  const long peakKiB = service.status("VmHWM");
  EXPECT_LE(peakKiB - baselineKiB, slack * static_cast<long>(2 * archive.size() / 1024 + 32 * 1024))
      << "baseline " << baselineKiB << " KiB, peak " << peakKiB << " KiB";
  EXPECT_TRUE(service.alive());
  client_->reset();
  EXPECT_TRUE(rumCommand());
}

TEST_F(ClientAgainstServiceTest, FiveHundredStalledClientsLeaveAHostServedAndCostNothingAfter) {
  RunningService service(socketDir_.path(), Signing::MakerHardened,
                         largestFrames(socketDir_.path()));
  ASSERT_TRUE(rumCommand());
  // The transport's threads may grow to their cap and stay; nothing grows
  // per client.
  const long threadBound = service.status("Threads") + korv::ipc::kTransportThreads;
  const long baseKiB = service.status("VmRSS");

  // Each claims a 1 MiB frame, sends 100 bytes of it and stalls.
  std::vector<int> stalled;
  const uint32_t claimed = 1u << 20;
  const std::vector<uint8_t> part(100, 'x');
  for (int i = 0; i < 500; ++i) {
    int fd = rawConnect(service.socketPath());
    if (fd < 0) continue;  // the service may cap connections: not this test's concern
    sendAll(fd, &claimed, sizeof claimed);
    sendAll(fd, part.data(), part.size());
    stalled.push_back(fd);
  }

  // The well-behaved host is answered within its window meanwhile.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rumCommand(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LE(service.status("Threads"), threadBound);
  EXPECT_LE(service.status("VmRSS") - baseKiB, 32 * 1024);

  // Closing them all at once queues 500 invalidations, served within the
  // same bound.
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(eventually([&] { return service.status("Threads") <= threadBound; }));
  EXPECT_LE(service.status("VmRSS") - baseKiB, 32 * 1024);
  EXPECT_TRUE(rumCommand());
}
