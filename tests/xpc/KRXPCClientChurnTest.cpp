// The host's client opening and dropping connections thousands of times
// against an in-process listener: every connection's threads, on both ends,
// must be gone once it is. A connection ended by its peer is destroyed on
// its own queue's worker, which must not leave that worker behind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ipc/FrameChannel.h"
#include "platform/ipc/Listener.h"
#include "support/TestSupport.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRXPCClient.h"
#include "xpc/XPCProtocol.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "com.test.churn.LUMOServiceController";

class Answering final : public KRAXPCProtocol {
 public:
  void executeRequest(KRXPCRequestRef, ResponseHandler handler) override {
    handler(KRXPCResponse::responseFromBoolResult(true));
  }
  void getVersionWithReply(VersionReply reply) override { reply("service 1.0"); }
};

using korv::test::threadCount;
using korv::test::threadsSettleAt;

}  // namespace

TEST(KRXPCClientChurnTest, ThousandsOfConnectAndDropPairsLeaveNoThreadBehind) {
  korv::test::TempDir dir;
  ::setenv("KORV_SERVICE_SOCKET_DIR", dir.path().c_str(), 1);
  auto service = std::make_shared<Answering>();
  // The listener keeps no reference: each accepted connection lives as long
  // as it is open, as the service's do.
  auto listener = korv::ipc::Listener::initWithMachServiceName(kService);
  listener->setDelegate([service](const std::shared_ptr<korv::ipc::Connection>& c) {
    auto exported = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
    configureAllowedClasses(*exported);
    c->setExportedInterface(exported);
    c->setExportedObject(KRAXPCExportedObject::make(service));
    c->resume();
    return true;
  });
  ASSERT_TRUE(listener->resume());

  auto client =
      KRXPCClient::initWithService(kService, XPCProtocol::protocol(), KRAXPCProtocol::protocol(),
                                   KRAXPCExportedObject::make(service));
  client->setShouldMatchProcessVersion(false);
  KRXPCClient::PeerChecks trustAll;
  trustAll.isKorvaneProcessToken = [](const auto&) { return true; };
  trustAll.isHardenedProcessToken = [](const auto&) { return true; };
  trustAll.isCurrentProcessVersionSameAsProcessByToken = [](const auto&) { return true; };
  client->setPeerChecks(trustAll);

  auto connectAndDrop = [&] {
    bool connected = false;
    client->connectAndGetProxyObjectWithCompletion(
        [&connected](std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error>) {
          if (proxy) connected = true;
        });
    client->reset();
    return connected;
  };
  // Warm-up: whatever the first connections start for good (the global
  // queue's workers) belongs to the baseline.
  // (The last one's threads may still be ending: that only raises the bar.)
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(connectAndDrop());
  const size_t baseline = threadCount();

  constexpr int kPairs = 3000;
  size_t peak = baseline;
  int connected = 0;
  for (int i = 0; i < kPairs; ++i) {
    connected += connectAndDrop();
    if (i % 100 == 0) peak = std::max(peak, threadCount());
  }
  EXPECT_EQ(connected, kPairs);
  // Connections share the transport's read threads and delivery workers,
  // started on demand and kept: those may grow, nothing per connection may
  // stay.
  const size_t bound = baseline + static_cast<size_t>(korv::ipc::kTransportThreads);
  EXPECT_TRUE(threadsSettleAt(bound, 30s))
      << "threads: " << threadCount() << ", baseline " << baseline << " + transport threads";
  std::cout << "[ figures ] client and listener threads: baseline " << baseline << ", peak " << peak
            << ", after " << threadCount() << " (" << kPairs << " pairs)\n";
  listener->invalidate();
  ::unsetenv("KORV_SERVICE_SOCKET_DIR");
}
