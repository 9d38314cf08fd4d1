// The relay's service link over the real XPC connector against a service
// played in this process: a
// listener on a Unix socket in a temporary directory that exports the
// service's protocol and calls the host back. The client's peer checks are
// replaced (no signed peer here); everything else is the real connection.
// The process's ending is observed through the relay's exit seam.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

#include "events/KREvents.h"

#include "logging/KLogger.h"
#include "platform/bundle/MainBundle.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/KeyedArchive.h"
#include "platform/ipc/Listener.h"
#include "relay/KLUMOXPCServiceConnector.h"
#include "relay/RelayFixtures.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/XPCProtocol.h"

namespace {

using namespace korv::test;
using namespace std::chrono_literals;
using korv::ipc::Connection;
using korv::ipc::Interface;
using korv::ipc::Listener;

// The monitoring service's side of the connection, scripted by the test.
class ServiceStandIn {
 public:
  using RequestScript = std::function<void(KRXPCRequestRef, KRAXPCProtocol::ResponseHandler)>;

  explicit ServiceStandIn(std::string socketPath) : path_(std::move(socketPath)) {}
  ~ServiceStandIn() { stop(); }

  void start() {
    listener_ = Listener::initWithSocketPath(path_);
    listener_->setDelegate([this](const std::shared_ptr<Connection>& c) {
      auto exported = Interface::interfaceWithProtocol(XPCProtocol::protocol());
      configureAllowedClasses(*exported);
      c->setExportedInterface(exported);
      c->setExportedObject(KRAXPCExportedObject::make(std::make_shared<Exported>(this)));
      auto remote = Interface::interfaceWithProtocol(KRAXPCProtocol::protocol());
      configureAllowedClasses(*remote);
      c->setRemoteObjectInterface(remote);
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
      }
      c->resume();
      return true;
    });
    ASSERT_TRUE(listener_->resume());
  }

  // Stops listening and drops every connection, as a service that quit.
  void stop() {
    if (listener_) listener_->invalidate();
    listener_.reset();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& c : connections) c->invalidate();
  }

  // How requests are answered (default: result 1 with the text "answer").
  void setScript(RequestScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Holds every version question until releaseVersion().
  void holdVersion() {
    std::lock_guard lock(mutex_);
    holdVersion_ = true;
  }
  void releaseVersion() {
    std::deque<KRAXPCProtocol::VersionReply> held;
    {
      std::lock_guard lock(mutex_);
      holdVersion_ = false;
      held.swap(heldVersions_);
    }
    for (auto& reply : held) reply("9.9");
  }
  size_t heldVersions() {
    std::lock_guard lock(mutex_);
    return heldVersions_.size();
  }

  std::vector<KRXPCRequestRef> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t connectionCount() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // The host's exported object, reached through the newest connection.
  std::shared_ptr<KRAXPCProtocol> host() {
    std::lock_guard lock(mutex_);
    if (connections_.empty()) return nullptr;
    return KRAXPCRemoteProxy::make(connections_.back()->remoteObjectProxyWithErrorHandler(
        // A request the host never answers fails here when the connection
        // ends; the tests look at the replies that did come.
        [](const fnd::Error&) {}));
  }

 private:
  class Exported final : public KRAXPCProtocol {
   public:
    explicit Exported(ServiceStandIn* service) : service_(service) {}
    void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
      RequestScript script;
      {
        std::lock_guard lock(service_->mutex_);
        service_->requests_.push_back(request);
        script = service_->script_;
      }
      if (script) {
        script(request, handler);
      } else {
        handler(KRXPCResponse::initWithResult(KRXPCResultSuccess,
                                              fnd::Dictionary{{KRXPCResponseParamsKey, "answer"}}));
      }
    }
    void getVersionWithReply(VersionReply reply) override {
      {
        std::lock_guard lock(service_->mutex_);
        if (service_->holdVersion_) {
          service_->heldVersions_.push_back(std::move(reply));
          return;
        }
      }
      reply("9.9");
    }

   private:
    ServiceStandIn* service_;
  };

  const std::string path_;
  std::shared_ptr<Listener> listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<KRXPCRequestRef> requests_;
  RequestScript script_;
  bool holdVersion_ = false;
  std::deque<KRAXPCProtocol::VersionReply> heldVersions_;
};

class ServiceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    socketPath_ = dir_.path() + "/com.korvane.LUMOServiceController";
    service_ = std::make_unique<ServiceStandIn>(socketPath_);
  }
  void TearDown() override {
    relay_.reset();
    service_->stop();
  }

  // A relay with the real connector, connecting to the stand-in's socket.
  std::shared_ptr<KLUMONativeService> makeRelay(korv::Clock* clock = nullptr) {
    connector_ = std::make_shared<KLUMOXPCServiceConnector>(clock);
    const auto allow = [](const korv::security::AuditToken&) { return true; };
    connector_->client()->setPeerChecks({allow, allow, allow});
    connector_->client()->setConnectionFactory([path = socketPath_](const std::string& name) {
      return Connection::initWithSocketPath(path, name);
    });
    auto relay =
        KLUMONativeService::create(-1, -1, connector_, std::make_shared<FixedEnvironment>(), clock);
    relay->setProcessExit([this](int status) {
      std::lock_guard lock(exitMutex_);
      exits_.push_back(status);
    });
    return relay;
  }
  std::vector<int> exits() {
    std::lock_guard lock(exitMutex_);
    return exits_;
  }

  // sendXPCRequest on this thread. A failed connection answers before the
  // call returns; a live service answers on the connection's queue.
  struct Delivery {
    std::mutex mutex;
    bool called = false;
    KRXPCResponseRef response;
    bool wasCalled() {
      std::lock_guard lock(mutex);
      return called;
    }
  };
  std::shared_ptr<Delivery> sendDirect(int32_t action) {
    auto delivery = std::make_shared<Delivery>();
    relay_->sendXPCRequest(KRXPCRequest::initWithTarget(KRXPCTargetORQ, action, std::nullopt),
                           [delivery](KRXPCResponseRef r) {
                             std::lock_guard lock(delivery->mutex);
                             delivery->called = true;
                             delivery->response = r;
                           });
    return delivery;
  }

  korv::test::TempDir dir_;
  std::string socketPath_;
  std::unique_ptr<ServiceStandIn> service_;
  std::shared_ptr<KLUMOXPCServiceConnector> connector_;
  std::shared_ptr<KLUMONativeService> relay_;
  std::mutex exitMutex_;
  std::vector<int> exits_;
};

TEST_F(ServiceLinkTest, RumCommandCarriesTheMessageAndYieldsTheServiceText) {
  service_->start();
  relay_ = makeRelay();

  std::string response;
  EXPECT_TRUE(relay_->sendKRALumoRumCommand(R"({"cmd":"policyfetch"})", response));
  EXPECT_EQ(response, "answer");

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->xpcTarget(), 0x20);
  EXPECT_EQ(requests[0]->xpcAction(), 7000);
  ASSERT_TRUE(requests[0]->requestInfo());
  const std::string* sent = fnd::findString(*requests[0]->requestInfo(), KRXPCRequestParamsKey);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, R"({"cmd":"policyfetch"})");
  EXPECT_TRUE(LogCapture::instance().has(
      "sendKRALumoRumCommand:: request: " + requests[0]->description() + ", success: 1", DBG));
  EXPECT_TRUE(exits().empty());
}

TEST_F(ServiceLinkTest, AMessageTooLargeForTheConnectionIsRefusedBeforeSending) {
  // The service ends a connection that carries a frame above the archive
  // limit, and each such end would count as a connection failure: the
  // extension's input alone could end the host. Such a message is refused
  // before it is sent; the connection stays, nothing counts. The relay's
  // clock stands still: archiving 64 MiB may take longer than the answer
  // window on a loaded machine, and the window is not what this is about.
  korv::test::ManualClock clock;
  service_->start();
  relay_ = makeRelay(&clock);
  std::string response;
  ASSERT_TRUE(relay_->sendKRALumoRumCommand("{}", response));
  const size_t largest = korv::ipc::kMaxArchiveSize - KLUMONativeService::kCommandEnvelopeAllowance;
  struct Case {
    const char* name;
    std::function<std::string()> message;
    bool sent;
  } const table[] = {
      {"the largest ASCII message", [&] { return std::string(largest, 'a'); }, true},
      {"one byte more", [&] { return std::string(largest + 1, 'a'); }, false},
      // One letter outside ASCII: stored as UTF-16, two bytes a character,
      // so half the limit is already too much.
      {"half the limit with an accent",
       [] { return "\xc3\xa9" + std::string(korv::ipc::kMaxArchiveSize / 2 + 1, 'a'); }, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    const size_t before = service_->requests().size();
    const std::string message = c.message();
    response.clear();
    EXPECT_EQ(relay_->sendKRALumoRumCommand(message, response), c.sent);
    EXPECT_EQ(response, c.sent ? "answer" : "");
    EXPECT_EQ(service_->requests().size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(
        LogCapture::instance().countContaining("sendKRALumoRumCommand:: message of " +
                                               std::to_string(message.size()) + " bytes not sent"),
        c.sent ? 0 : 1);
    EXPECT_EQ(relay_->xpcRetryCount.load(), 0);
    EXPECT_EQ(service_->connectionCount(), 1u) << "the connection was ended";
  }
  // The same connection still serves.
  EXPECT_TRUE(relay_->sendKRALumoRumCommand("{}", response));
  EXPECT_EQ(service_->connectionCount(), 1u);
  EXPECT_TRUE(exits().empty());
  relay_.reset();  // before the clock goes
}

TEST(ServiceLinkSizes, ArchivedTextSize) {
  const std::pair<std::string, size_t> table[] = {
      {"", 0},
      {"plain ascii", 11},
      {"\xc3\xa9", 2},          // two bytes, one UTF-16 unit
      {"a\xc3\xa9", 4},         // ASCII letters take two bytes too once one is not
      {"\xe2\x82\xac", 2},      // three bytes, one unit
      {"\xf0\x9f\x98\x80", 4},  // four bytes, a surrogate pair
      {"\xff\xfe", 4},          // not UTF-8: a unit per byte
      {"\xe2\x82", 4},          // a cut sequence: a unit per byte
  };
  for (const auto& [text, size] : table) {
    EXPECT_EQ(KLUMONativeService::archivedTextSize(text), size) << text;
  }
}

TEST_F(ServiceLinkTest, AnswersWithoutAUsableTextYieldNothing) {
  struct Case {
    const char* name;
    KRXPCResponseRef answer;
    bool errorLine;
  };
  const Case cases[] = {
      {"success without info", KRXPCResponse::initWithResult(KRXPCResultSuccess), false},
      {"success with a number",
       KRXPCResponse::initWithResult(KRXPCResultSuccess,
                                     fnd::Dictionary{{KRXPCResponseParamsKey, fnd::Value(7)}}),
       false},
      {"failure with text",
       KRXPCResponse::initWithResult(KRXPCResultFailure,
                                     fnd::Dictionary{{KRXPCResponseParamsKey, "ignored"}}),
       true},
      {"rate limit", KRXPCResponse::initWithResult(KRXPCResultRateLimit), true},
      {"nil answer", nullptr, true},
  };
  service_->start();
  relay_ = makeRelay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    service_->setScript([&c](KRXPCRequestRef, KRAXPCProtocol::ResponseHandler h) { h(c.answer); });
    std::string response = "stale";
    EXPECT_FALSE(relay_->sendKRALumoRumCommand("{}", response));
    EXPECT_EQ(response, "");
    EXPECT_EQ(LogCapture::instance().countContaining(
                  "sendKRALumoRumCommand::  error in sending config to tray request: XPC Request"),
              c.errorLine ? 1 : 0);
  }
  EXPECT_TRUE(exits().empty());
  EXPECT_EQ(relay_->xpcRetryCount.load(), 0);
}

TEST_F(ServiceLinkTest, GivesUpAfterFiveSecondsAndIgnoresTheLateAnswer) {
  korv::test::ManualClock clock;
  service_->start();
  relay_ = makeRelay(&clock);

  std::mutex m;
  KRAXPCProtocol::ResponseHandler held;
  service_->setScript([&](KRXPCRequestRef, KRAXPCProtocol::ResponseHandler h) {
    std::lock_guard lock(m);
    held = std::move(h);
  });

  std::string first = "stale";
  bool firstResult = true;
  std::thread waiter([&] { firstResult = relay_->sendKRALumoRumCommand("one", first); });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return static_cast<bool>(held);
  }));
  // The request is at the service, the handshake over: the one waiter left
  // is the main thread's semaphore. 4.9 s are not enough.
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(4900ms);
  // The waiter looked at the new time and waits on.
  ASSERT_TRUE(clock.waitUntilWaitersLooked());
  EXPECT_EQ(clock.waiters(), 1);
  EXPECT_FALSE(LogCapture::instance().has("sendKRALumoRumCommand:: timeout"));
  clock.advance(100ms);
  waiter.join();
  EXPECT_FALSE(firstResult);
  EXPECT_EQ(first, "");
  EXPECT_TRUE(LogCapture::instance().has("sendKRALumoRumCommand:: timeout", ERR));

  // The answer arrives late: its handler runs on the connection's queue
  // after the waiter left, and the next command is not confused by it.
  {
    std::lock_guard lock(m);
    held(KRXPCResponse::initWithResult(KRXPCResultSuccess,
                                       fnd::Dictionary{{KRXPCResponseParamsKey, "late"}}));
    held = nullptr;
  }
  ASSERT_TRUE(waitUntil([] {
    return LogCapture::instance().countContaining("sendKRALumoRumCommand:: request:") == 1;
  }));
  service_->setScript([](KRXPCRequestRef, KRAXPCProtocol::ResponseHandler h) {
    h(KRXPCResponse::initWithResult(KRXPCResultSuccess,
                                    fnd::Dictionary{{KRXPCResponseParamsKey, "second"}}));
  });
  std::string second;
  EXPECT_TRUE(relay_->sendKRALumoRumCommand("two", second));
  EXPECT_EQ(second, "second");
  EXPECT_TRUE(exits().empty());
}

TEST_F(ServiceLinkTest, FailedConnectionsOnlyAddUpAndTheFifthEndsTheProcess) {
  // Nothing listens: each attempt fails at once.
  relay_ = makeRelay();
  for (int i = 1; i <= 2; ++i) {
    const auto d = sendDirect(7000);
    ASSERT_TRUE(d->wasCalled());
    ASSERT_TRUE(d->response);
    EXPECT_EQ(d->response->result(), KRXPCResultFailure);
    EXPECT_TRUE(d->response->error());
    EXPECT_EQ(relay_->xpcRetryCount.load(), i);
  }
  EXPECT_EQ(LogCapture::instance().countContaining("Connection to service for request XPC Request"),
            2);
  // A failed event counts as well.
  relay_->sendKEventsToLUMO(korv::events::na_rum_message_throttle, "reason", "");
  ASSERT_TRUE(waitUntil([&] { return relay_->xpcRetryCount.load() == 3; }));

  // Successes in between lower nothing.
  service_->start();
  const auto success = sendDirect(7000);
  ASSERT_TRUE(waitUntil([&] { return success->wasCalled(); }));
  EXPECT_EQ(success->response->result(), KRXPCResultSuccess);
  EXPECT_EQ(relay_->xpcRetryCount.load(), 3);
  service_->stop();
  ASSERT_TRUE(waitUntil([&] { return !connector_->client()->clientConnection(); }));

  EXPECT_TRUE(sendDirect(7000)->wasCalled());
  EXPECT_EQ(relay_->xpcRetryCount.load(), 4);
  EXPECT_TRUE(exits().empty());

  EXPECT_FALSE(sendDirect(7000)->wasCalled());  // the process ends instead
  EXPECT_EQ(exits(), std::vector<int>{1});
  EXPECT_TRUE(LogCapture::instance().has(
      "KRumApp::XPC retry limit reached. restart service. xpcRetryCount: 5", ERR));
}

TEST_F(ServiceLinkTest, EventCarriesItsFieldsAndTheTimeItWasRaised) {
  const Poco::Timestamp raisedAt(1700000000123456);
  korv::test::ManualClock clock(raisedAt);
  service_->start();
  service_->holdVersion();
  relay_ = makeRelay(&clock);

  relay_->sendKEventsToLUMO(korv::events::na_rum_browser_not_configured, "id",
                            "com.example.browser");
  // Delivery waits for the handshake; time passes meanwhile.
  ASSERT_TRUE(waitUntil([&] { return service_->heldVersions() == 1; }));
  EXPECT_FALSE(relay_->waitForOutstandingEvents(0s));  // still on its way
  clock.advance(3s);
  service_->releaseVersion();
  ASSERT_TRUE(waitUntil([&] { return service_->requests().size() == 1; }));

  const KRXPCRequestRef request = service_->requests()[0];
  EXPECT_EQ(request->xpcTarget(), 0x20);
  EXPECT_EQ(request->xpcAction(), 72);
  ASSERT_TRUE(request->requestInfo());
  const fnd::Dictionary* event =
      fnd::findDictionary(*request->requestInfo(), KRXPCRequestParamsKey);
  ASSERT_TRUE(event);
  const fnd::Dictionary expected{
      {"eventData", "com.example.browser"},
      {"eventKey", "id"},
      {"eventTimeUs", fnd::Value(int64_t{1700000000123456})},
      {"eventID", fnd::Value(int64_t{korv::events::na_rum_browser_not_configured})}};
  EXPECT_EQ(fnd::describe(fnd::Value(*event)), fnd::describe(fnd::Value(expected)));
  ASSERT_TRUE(waitUntil([] {
    return LogCapture::instance().countContaining("sendKEventsToLUMO:: request: XPC Response") == 1;
  }));
  // The handler logs before it counts the event as done: allow it to finish.
  EXPECT_TRUE(waitUntil([&] { return relay_->waitForOutstandingEvents(0s); }));
}

TEST_F(ServiceLinkTest, ServiceRequestsByTargetAndAction) {
  // The process's logger, in a directory with an old log file that a
  // clear-logs request must remove.
  korv::test::TempDir logs;
  const std::string oldLog = logs.path() + "/KRANative_chrome_20200101000000.log";
  korv::test::writeFile(oldLog, "old\n");
  KLogger::getInstance().init("KRANative_chrome", logs.path(), "", true);

  service_->start();
  relay_ = makeRelay();
  relay_->sendKEventsToLUMO(korv::events::na_rum_message_empty_read, "id",
                            "");  // opens the connection
  ASSERT_TRUE(waitUntil([&] { return service_->requests().size() == 1; }));
  auto host = service_->host();
  ASSERT_TRUE(host);

  struct Case {
    int32_t target;
    int32_t action;
    bool replies;
    int32_t result;
    int64_t errorCode;
  };
  // In this order: the stop comes last, and the request without a reply is
  // followed by one with, so its missing reply is known once the next is in
  // (the connection's queue runs them in order).
  const Case cases[] = {
      {0x80, 50, true, KRXPCResultSuccess, 0},
      {0x20, 7001, false, 0, 0},
      {0x80 | 0x20, 3, true, KRXPCResultFailure, KRXPCErrorUnknownRequest},
      {0x80, 7001, true, KRXPCResultSuccess, 0},
  };
  std::mutex m;
  std::vector<std::pair<int32_t, KRXPCResponseRef>> replies;
  for (const Case& c : cases) {
    host->executeRequest(KRXPCRequest::initWithTarget(c.target, c.action, std::nullopt),
                         [&m, &replies, action = c.action](KRXPCResponseRef r) {
                           std::lock_guard lock(m);
                           replies.emplace_back(action, r);
                         });
    if (c.action == 50) {
      // Before the stop: the clear-logs run has nothing to do with it.
      ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return replies.size() == 1;
      }));
      EXPECT_FALSE(std::filesystem::exists(oldLog));
      EXPECT_TRUE(exits().empty());
      EXPECT_FALSE(relay_->rpcStopServerCall.load());
    }
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return replies.size() == 3;
  }));
  // Nothing more may come: every queue and the read loop at rest.
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(replies.size(), 3u);
    size_t i = 0;
    for (const Case& c : cases) {
      if (!c.replies) continue;
      SCOPED_TRACE(c.action);
      ASSERT_EQ(replies[i].first, c.action);
      ASSERT_TRUE(replies[i].second);
      EXPECT_EQ(replies[i].second->result(), c.result);
      if (c.errorCode) {
        ASSERT_TRUE(replies[i].second->error());
        EXPECT_EQ(replies[i].second->error()->domain(), "KRXPCErrorDomain");
        EXPECT_EQ(replies[i].second->error()->code(), c.errorCode);
        EXPECT_EQ(replies[i].second->error()->localizedDescription(),
                  "Unknown/unimplemented XPC request.");
      } else {
        EXPECT_FALSE(replies[i].second->error());
      }
      ++i;
    }
  }
  EXPECT_EQ(relay_->xpcMessageCounter.load(), 4u);
  auto& log = LogCapture::instance();
  EXPECT_TRUE(log.has("XPC message received. Count: 2 Action: 7001", DBG));
  EXPECT_EQ(log.count("KLUMONativeXPCHandler:XPC message received. Count:  Action: 7001", DBG), 1);
  EXPECT_TRUE(log.has("KRANative Clear logs command received!!", INF));
  EXPECT_EQ(log.countContaining("Received unknown XPC request XPC Request"), 1);
  EXPECT_TRUE(log.has("KRANative stop command received!!", INF));
  // The stop: the service's own, so no exit event; the loop is told; the
  // process ends with status 1.
  EXPECT_TRUE(relay_->exitCallFromORQ.load());
  EXPECT_TRUE(relay_->rpcStopServerCall.load());
  EXPECT_TRUE(relay_->quitEvent.tryWait(0));
  EXPECT_EQ(exits(), std::vector<int>{1});
  EXPECT_TRUE(log.has("KRumApp::onServiceStop, got shutdown call from ORQ.", INF));

  // The version question the service may ask.
  std::promise<std::optional<std::string>> version;
  host->getVersionWithReply([&](const std::optional<std::string>& v) { version.set_value(v); });
  auto future = version.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto text = future.get();
  ASSERT_TRUE(text);
  const std::string prefix =
      "Sending from ORQ:" + korv::bundle::MainBundle::infoString("CFBundleVersion").value_or("?") +
      " on time: ";
  EXPECT_EQ(text->substr(0, prefix.size()), prefix);
  EXPECT_EQ(text->size(), prefix.size() + std::string("2026-01-01 00:00:00 +0000").size());

  KLogger::getInstance().destroy();
}

TEST_F(ServiceLinkTest, RefusedSecondHostStopsAndEndsTheProcess) {
  const auto refusal = [](KRXPCRequestRef, KRAXPCProtocol::ResponseHandler h) {
    h(KRXPCResponse::initWithResult(
        KRXPCResultFailure,
        fnd::Error::withDescription("LUMOErrorDomain", 17, "<NativeAppExistWithSameParent>")));
  };
  for (const bool viaEvent : {false, true}) {
    SCOPED_TRACE(viaEvent ? "event" : "command");
    LogCapture::instance().clear();
    service_ = std::make_unique<ServiceStandIn>(socketPath_);
    service_->start();
    service_->setScript(refusal);
    relay_ = makeRelay();
    {
      std::lock_guard lock(exitMutex_);
      exits_.clear();
    }
    if (viaEvent) {
      relay_->sendKEventsToLUMO(korv::events::na_rum_message_empty_read, "id", "");
      ASSERT_TRUE(waitUntil([&] { return !exits().empty(); }));
      EXPECT_EQ(LogCapture::instance().countContaining(
                    "sendKEventsToLUMO:: error in sending events to lumo request: XPC Response"),
                1);
    } else {
      std::string response;
      EXPECT_FALSE(relay_->sendKRALumoRumCommand("{}", response));
      EXPECT_EQ(LogCapture::instance().countContaining(
                    "sendKRALumoRumCommand::  error in sending config to tray request:"),
                1);
    }
    EXPECT_EQ(exits(), std::vector<int>{1});
    EXPECT_TRUE(
        LogCapture::instance().has("sendKEventsToLUMO:: Multiple profiles not supported.", ERR));
    EXPECT_TRUE(relay_->rpcStopServerCall.load());
    EXPECT_TRUE(relay_->quitEvent.tryWait(0));
    relay_.reset();
    service_->stop();
  }
}

}  // namespace
