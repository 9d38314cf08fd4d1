// KRXPCClient against an in-process listener on a real socket. The peer
// checks are injected here (the signed reference service is exercised by
// the service's own tests); the handshake time-out runs on a manual clock.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdarg>
#include <future>
#include <mutex>
#include <thread>

#include "logging/KRFoundationLogger.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/XPCError.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRXPCClient.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/XPCProtocol.h"

using namespace std::chrono_literals;
using korv::ipc::Connection;

namespace {

// Runs the client against a listener in the same process and checks the proxies, errors, log lines
// and check counts that result. FakeService answers or withholds the version handshake, while
// HostSide answers calls going the other way. A test starts the service if it needs one, makes a
// client, obtains a proxy or waits for the failure, and may then end the connection from either
// side. Callbacks can arrive on other threads, so the fixture keeps its switches and counters in
// atomics and its list of accepted connections under a mutex.
constexpr const char* kService = "com.test.LUMOServiceController";

// Keeps every line for the length of a test, with its level in front. Nothing empties the list, so
// counts add up over the cases of a loop.
class CapturingLogger final : public FoundationLoggerProtocol {
 public:
  void debug(const char* f, va_list a) override { add("DBG ", f, a); }
  void info(const char* f, va_list a) override { add("INF ", f, a); }
  void error(const char* f, va_list a) override { add("ERR ", f, a); }
  int count(const std::string& line) {
    std::lock_guard lock(mutex_);
    int n = 0;
    // The whole condition adds 1 or 0, never 2, for a line. Since a prefix is enough, an expected
    // text that stops after an error code also counts lines that go on with a description.
    for (const auto& l : lines_) n += l == line || l.rfind(line, 0) == 0;
    return n;
  }

 private:
  void add(const char* level, const char* f, va_list a) {
    char buf[2048];
    // Formats into a local buffer before the lock is taken, so the lock covers only the append.
    // Text beyond 2047 characters is cut off.
    std::vsnprintf(buf, sizeof(buf), f, a);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(level) + buf);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The service side: answers the handshake as told.
class FakeService final : public KRAXPCProtocol {
 public:
  // Never drops the reply without calling it, which leaves the client waiting until its own time
  // limit.
  enum class Version { Answer, Never };
  std::atomic<Version> version{Version::Answer};
  std::atomic<int> versionRequests{0};
  // Not guarded by a lock, so a test that replaces it must do so before a client connects.
  std::function<void(KRXPCRequestRef, ResponseHandler)> onRequest =
      [](KRXPCRequestRef, ResponseHandler h) { h(KRXPCResponse::responseFromBoolResult(true)); };
  std::promise<void> versionAsked;
  std::once_flag versionAskedOnce;

  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    onRequest(request, handler);
  }
  void getVersionWithReply(VersionReply reply) override {
    // Counted before the promise is set and before the reply goes out, so a test that has seen
    // either of them reads a count that includes this request.
    ++versionRequests;
    // A promise takes one value and throws on a second. The flag lets later handshakes through,
    // such as the one after a reconnect.
    std::call_once(versionAskedOnce, [this] { versionAsked.set_value(); });
    if (version == Version::Answer) reply("service 1.0");
  }
};

// What the host exports: answers the service's requests.
class HostSide final : public KRAXPCProtocol {
 public:
  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    // A null request gives 0 just as another action does, so a result of 1 shows that this object
    // received action 50 intact.
    handler(KRXPCResponse::initWithResult(request && request->xpcAction() == 50 ? 1 : 0));
  }
  void getVersionWithReply(VersionReply reply) override { reply("host"); }
};

// What a completion was called with, kept so that the test can look at it afterwards.
struct Completion {
  std::shared_ptr<KRAXPCProtocol> proxy;
  std::optional<fnd::Error> error;
};

class KRXPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORV_SERVICE_SOCKET_DIR", dir_.path().c_str(), 1);
    KRFoundationLogger::setLoggerObject(logger_);
  }
  void TearDown() override {
    // The listener goes first, so that the connections are ended when no more are being taken in.
    // It is null in the test that starts no service.
    if (listener_) listener_->invalidate();
    std::lock_guard lock(mutex_);
    for (auto& c : serviceConnections_) c->invalidate();
    ::unsetenv("KORV_SERVICE_SOCKET_DIR");
  }

  // Gives each accepted connection the service's object and also the host's protocol as the remote
  // side, so that calls can go both ways. It has to run before a client connects, except where a
  // failed connection is what is tested.
  void startService() {
    listener_ = korv::ipc::Listener::initWithMachServiceName(kService);
    listener_->setDelegate([this](const std::shared_ptr<Connection>& c) {
      auto exported = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
      configureAllowedClasses(*exported);
      c->setExportedInterface(exported);
      c->setExportedObject(KRAXPCExportedObject::make(service_));
      auto remote = korv::ipc::Interface::interfaceWithProtocol(KRAXPCProtocol::protocol());
      configureAllowedClasses(*remote);
      c->setRemoteObjectInterface(remote);
      std::lock_guard lock(mutex_);
      // Keeps the connection alive and within reach, so a test can end it from the service side.
      // The index is the order of acceptance.
      serviceConnections_.push_back(c);
      // Resumed last, once the connection is set up and listed. A test that has had an answer over
      // it therefore also finds it through serviceConnection().
      c->resume();
      return true;
    });
    ASSERT_TRUE(listener_->resume());
  }

  // With exportHost false the client gets neither a protocol nor an object to export, so calls
  // from the service have nothing to reach.
  std::shared_ptr<KRXPCClient> makeClient(bool exportHost = true) {
    auto client = KRXPCClient::initWithService(
        kService, XPCProtocol::protocol(),
        exportHost ? std::optional(KRAXPCProtocol::protocol()) : std::nullopt,
        exportHost ? KRAXPCExportedObject::make(std::make_shared<HostSide>()) : nullptr);
    // The checks count their calls and read their answers when they run, so a test can still
    // change an answer after making the client. They use the fixture through this, so a client
    // must not outlive it.
    KRXPCClient::PeerChecks checks;
    checks.isKorvaneProcessToken = [this](const korv::security::AuditToken& t) {
      ++teamChecks_;
      // The listener runs in the test's own process, so the peer's token has to carry our own pid.
      EXPECT_EQ(t.pid(), ::getpid());
      return team_.load();
    };
    checks.isHardenedProcessToken = [this](const korv::security::AuditToken&) {
      ++hardenedChecks_;
      return hardened_.load();
    };
    checks.isCurrentProcessVersionSameAsProcessByToken = [this](const korv::security::AuditToken&) {
      ++versionChecks_;
      return sameVersion_.load();
    };
    client->setPeerChecks(checks);
    return client;
  }

  // Asks for a proxy; the first completion comes back before the call
  // returns. A later call (the proxy's failure) goes to `again`.
  Completion getProxy(KRXPCClient& client,
                      std::shared_ptr<std::promise<Completion>> again = nullptr) {
    std::optional<Completion> first;
    // Shared and not a plain local, because the completion can run again after this function has
    // returned. By then first no longer exists, and the counter is what keeps the later call away
    // from it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    client.connectAndGetProxyObjectWithCompletion(
        [&first, calls, again](std::shared_ptr<KRAXPCProtocol> proxy,
                               std::optional<fnd::Error> error) {
          if ((*calls)++ == 0) {
            first = Completion{proxy, error};
          } else if (again) {
            // Good for one further call: a promise set twice throws.
            again->set_value(Completion{proxy, error});
          }
        });
    EXPECT_TRUE(first.has_value()) << "completion must run before the call returns";
    // Without a completion the caller gets an empty result, so its own checks fail and nothing is
    // read from an empty optional.
    return first.value_or(Completion{});
  }

  // Gives null for a null proxy as well as for one of another kind. Two nulls compare equal, so a
  // test comparing connections must first make sure that it has proxies.
  std::shared_ptr<Connection> connectionOf(const std::shared_ptr<KRAXPCProtocol>& proxy) {
    auto remote = std::dynamic_pointer_cast<KRAXPCRemoteProxy>(proxy);
    return remote ? remote->connection() : nullptr;
  }

  // Null as long as that many connections have not been accepted, which lets a test poll for one.
  std::shared_ptr<Connection> serviceConnection(size_t i) {
    std::lock_guard lock(mutex_);
    return i < serviceConnections_.size() ? serviceConnections_[i] : nullptr;
  }

  korv::test::TempDir dir_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<korv::ipc::Listener> listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> serviceConnections_;
  std::atomic<bool> team_{true}, hardened_{true}, sameVersion_{true};
  std::atomic<int> teamChecks_{0}, hardenedChecks_{0}, versionChecks_{0};
};

}  // namespace

TEST_F(KRXPCClientTest, TwoThreadsAskingAtOnceShareOneHandshake) {
  startService();
  auto client = makeClient();
  client->setShouldMatchProcessVersion(false);
  EXPECT_FALSE(client->clientConnection());  // construction opens nothing

  Completion a, b;
  std::thread t1([&] { a = getProxy(*client); });
  std::thread t2([&] { b = getProxy(*client); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.proxy && b.proxy);
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(b.error);
  // The second caller must be given the first one's connection, not one of its own.
  EXPECT_EQ(connectionOf(a.proxy), connectionOf(b.proxy));
  EXPECT_EQ(connectionOf(a.proxy), client->clientConnection());
  EXPECT_EQ(service_->versionRequests.load(), 1);
  EXPECT_EQ(
      logger_->count(std::string("INF No valid connection available. Creating one for service ") +
                     kService),
      1);
  EXPECT_EQ(logger_->count(std::string("INF Connected to service ") + kService +
                           ". Received version service 1.0"),
            1);
  // One such line per caller, while the two messages above come once per handshake: 2 against 1.
  EXPECT_EQ(logger_->count("DBG XPC connection initiated, returning the proxy object"), 2);
  EXPECT_EQ(teamChecks_.load(), 1);
  EXPECT_EQ(hardenedChecks_.load(), 1);
  EXPECT_EQ(versionChecks_.load(), 0);  // not asked for

  // The proxy carries requests; a live connection costs no new handshake.
  std::promise<KRXPCResponseRef> answered;
  a.proxy->executeRequest(KRXPCRequest::initWithTarget(0x20, 7000, std::nullopt),
                          [&](KRXPCResponseRef r) { answered.set_value(r); });
  // Taking the future after the request is sent loses nothing; the promise keeps an answer that
  // came first.
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get()->result(), 1);
  // Only the side effect counts: the number of version requests must still be 1 afterwards.
  getProxy(*client);
  EXPECT_EQ(service_->versionRequests.load(), 1);
}

TEST_F(KRXPCClientTest, ServiceThatNeverAnswersReleasesTheCallerWith11004) {
  startService();
  service_->version = FakeService::Version::Never;
  korv::test::ManualClock clock;
  auto client = makeClient();
  client->setClock(clock);
  std::promise<Completion> done;
  // The call blocks until the handshake is answered or runs out of time, so it needs a thread
  // while the test moves the clock.
  std::thread caller([&] {
    client->connectWithCompletion([&](std::shared_ptr<Connection> c, std::optional<fnd::Error> e) {
      done.set_value(
          Completion{c ? std::make_shared<KRAXPCRemoteProxy>(c->remoteObjectProxy()) : nullptr, e});
    });
  });
  service_->versionAsked.get_future().wait();
  // The clock may move only once the caller waits on it. If it moved earlier, the limit would be
  // counted from the later time, and the ten seconds advanced below would not reach it.
  ASSERT_TRUE(clock.waitForWaiters(1));
  auto f = done.get_future();
  clock.advance(9s);
  // Still waiting before ten seconds: the caller looked at the new time and
  // waits on.
  ASSERT_TRUE(clock.waitUntilWaitersLooked());
  EXPECT_EQ(clock.waiters(), 1);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // 9 s and 1 s make exactly ten, so the caller must be released at the limit and not a moment
  // past it.
  clock.advance(1s);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  caller.join();
  auto result = f.get();
  EXPECT_FALSE(result.proxy);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain(), "KRXPCErrorDomain");
  EXPECT_EQ(result.error->code(), 11004);
  EXPECT_EQ(result.error->localizedDescription(), "Timedout connecting to XPC");
  EXPECT_FALSE(client->clientConnection());
  // The new connection was invalidated: the service sees it end.
  for (int i = 0; i < 2000 && serviceConnection(0)->isValid(); ++i)
    std::this_thread::sleep_for(1ms);
  // The end has to travel over the socket, so the loop above allows about two seconds for it. This
  // check then fails if it never arrived.
  EXPECT_FALSE(serviceConnection(0)->isValid());
}

TEST_F(KRXPCClientTest, UnsafePeerGives11003AndNoConnection) {
  startService();
  struct Case {
    // safe is the expected outcome: team && hardened && (sameVersion || !matchVersion). For {true,
    // true, false, false} that gives true && true && (false || true), so the peer is accepted.
    bool team, hardened, sameVersion, matchVersion, safe;
  } cases[] = {
      {true, false, true, false, false},  // not hardened
      {false, true, true, false, false},  // another team
      {true, true, false, true, false},   // another version, and it matters
      {true, true, false, false, true},   // another version, and it does not
      {true, true, true, true, true},
  };
  for (const auto& c : cases) {
    team_ = c.team;
    hardened_ = c.hardened;
    sameVersion_ = c.sameVersion;
    // The fixture's counters are shared by the clients of all cases and have to start at zero for
    // each.
    teamChecks_ = hardenedChecks_ = versionChecks_ = 0;
    auto client = makeClient();
    client->setShouldMatchProcessVersion(c.matchVersion);
    auto result = getProxy(*client);
    // Both code checks run, always; the version check only when asked.
    EXPECT_EQ(teamChecks_.load(), 1);
    EXPECT_EQ(hardenedChecks_.load(), 1);
    EXPECT_EQ(versionChecks_.load(), c.matchVersion ? 1 : 0);
    if (c.safe) {
      EXPECT_TRUE(result.proxy);
      EXPECT_TRUE(client->clientConnection());
      client->reset();
      continue;
    }
    EXPECT_FALSE(result.proxy);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), 11003);
    EXPECT_EQ(result.error->localizedDescription(),
              std::string("Not connecting to service ") + kService + " because its unsafe.");
    EXPECT_FALSE(client->clientConnection());
  }
  // One line for each of the three unsafe cases, added up over the loop.
  EXPECT_EQ(logger_->count(std::string("ERR Connection to service ") + kService +
                           " is not safe. Discarding."),
            3);
  EXPECT_GE(logger_->count("ERR Failed to connect XPC: Error Domain=KRXPCErrorDomain Code=11003"),
            3);
}

TEST_F(KRXPCClientTest, ServiceThatDiesAfterTheHandshakeIsForgotten) {
  startService();
  auto client = makeClient();
  std::promise<void> disconnected;
  std::atomic<int> disconnections{0};
  client->setDisconnectionHandler([&] {
    // The handler runs again at the reset below, and a second set_value would throw, so only the
    // first run sets the promise.
    if (disconnections++ == 0) disconnected.set_value();
  });
  ASSERT_TRUE(getProxy(*client).proxy);
  // Holding this reference also keeps the old connection's address in use, so the later comparison
  // cannot mistake a new connection for it.
  auto first = client->clientConnection();
  ASSERT_TRUE(first);

  serviceConnection(0)->invalidate();  // the service side goes away
  auto f = disconnected.get_future();
  // The client learns of the end on its own time; looking at its connection before the handler has
  // run could still find the old one.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(client->clientConnection());
  EXPECT_EQ(logger_->count("ERR XPC connection interrupted from remote side"), 1);

  auto again = getProxy(*client);  // a new handshake on a new connection
  ASSERT_TRUE(again.proxy);
  EXPECT_NE(connectionOf(again.proxy), first);
  EXPECT_EQ(service_->versionRequests.load(), 2);
  // Connecting again does not count as a disconnection.
  EXPECT_EQ(disconnections.load(), 1);

  // reset drops it once; without a connection reset does nothing at all.
  client->reset();
  client->reset();
  // One for the service's end and one for the first reset; the second reset finds no connection
  // and adds none.
  EXPECT_EQ(disconnections.load(), 2);
  EXPECT_FALSE(client->clientConnection());
}

TEST_F(KRXPCClientTest, FailingProxyCallsItsCompletionAgain) {
  startService();
  service_->onRequest = [](KRXPCRequestRef, KRAXPCProtocol::ResponseHandler) {};  // never answers
  auto client = makeClient();
  auto again = std::make_shared<std::promise<Completion>>();
  auto first = getProxy(*client, again);
  ASSERT_TRUE(first.proxy);
  first.proxy->executeRequest(KRXPCRequest::initWithTarget(0x20, 7000, std::nullopt),
                              [](KRXPCResponseRef) { ADD_FAILURE() << "no answer expected"; });
  // Wait until the service has the request outstanding, then end it there.
  for (int i = 0; i < 2000 && !serviceConnection(0); ++i) std::this_thread::sleep_for(1ms);
  // Ends the connection with the request unanswered. The proxy's failure handler then runs the
  // completion a second time, and getProxy passes that call on to again.
  serviceConnection(0)->invalidate();
  auto f = again->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto second = f.get();
  EXPECT_FALSE(second.proxy);
  ASSERT_TRUE(second.error);
  // A connection that worked and then broke reports interrupted, unlike the invalid code expected
  // when nothing was listening.
  EXPECT_EQ(second.error->code(), korv::ipc::kNSXPCConnectionInterrupted);
  EXPECT_EQ(
      logger_->count(
          "ERR Proxy object failure handler called with error: Error Domain=NSCocoaErrorDomain"),
      1);
  EXPECT_FALSE(client->clientConnection());
}

// No service is started, so the first message fails. getProxy insists on a completion before the
// call returns, which means that the failure must release the caller too.
TEST_F(KRXPCClientTest, NothingListeningFailsThroughTheProxyErrorHandler) {
  auto client = makeClient();
  auto result = getProxy(*client);
  EXPECT_FALSE(result.proxy);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), korv::ipc::kNSXPCConnectionInvalid);
  EXPECT_EQ(
      logger_->count("ERR XPC failed to connect. Error Error Domain=NSCocoaErrorDomain Code=4099"),
      1);
  EXPECT_EQ(logger_->count("ERR Failed to connect XPC: Error Domain=NSCocoaErrorDomain Code=4099"),
            1);
  EXPECT_FALSE(client->clientConnection());
}

TEST_F(KRXPCClientTest, ServiceCallsBackOnlyWhenTheHostExports) {
  startService();
  for (bool exportHost : {true, false}) {
    auto client = makeClient(exportHost);
    ASSERT_TRUE(getProxy(*client).proxy);
    // Accepted connections add up over both passes, so the second client's is at index 1.
    auto serviceSide = serviceConnection(exportHost ? 0 : 1);
    ASSERT_TRUE(serviceSide);
    std::promise<std::pair<KRXPCResponseRef, std::optional<fnd::Error>>> got;
    // Answer and error go into the same promise, so the test waits once and then sees which of
    // them came.
    auto host = KRAXPCRemoteProxy::make(
        serviceSide->remoteObjectProxyWithErrorHandler([&](const fnd::Error& e) {
          got.set_value({nullptr, e});
        }));
    host->executeRequest(std::make_shared<KRXPCRequest>(0x80, 50, std::nullopt, std::nullopt),
                         [&](KRXPCResponseRef r) {
                           got.set_value({r, std::nullopt});
                         });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [response, error] = f.get();
    if (exportHost) {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->result(), 1);
    } else {
      ASSERT_TRUE(error);
      // Without an exported object the service gets an error back and is not left waiting for an
      // answer.
      EXPECT_EQ(error->code(), korv::ipc::kNSXPCConnectionReplyInvalid);
    }
    client->reset();
  }
}
