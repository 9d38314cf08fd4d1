// The service watch on real processes: the service's path comes from
// KORV_SERVICE_PATH, the "service" is a copy of a small program started by
// the test, and its exit is seen through the real exit monitor.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "relay/KLUMOUtils.h"
#include "relay/RelayFixtures.h"
#include "support/SigningFixtures.h"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;

class ServiceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    dir_.giveToTestUser();
    servicePath_ = korv::test::copyExecutable(dir_.path(), "LUMOServiceController");
    ::setenv("KORV_SERVICE_PATH", servicePath_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KORV_SERVICE_PATH"); }

  std::unique_ptr<korv::test::Child> startService(const std::string& path,
                                                  const std::string& seconds) {
    korv::test::SpawnOptions options;
    options.args = {seconds};
    options.env = korv::test::baseEnvironment(dir_.path());
    auto child = std::make_unique<korv::test::Child>(path, options);
    EXPECT_TRUE(korv::test::waitForExec(child->pid(), path));
    return child;
  }

  korv::test::TempDir dir_;
  std::string servicePath_;
};

TEST_F(ServiceWatchTest, NoServiceRunsTheBlockAtOnce) {
  auto utils = KLUMOUtils::create();
  // A program from a path that only begins with the service's is not it.
  const std::string longer = korv::test::copyExecutable(dir_.path(), "LUMOServiceController2");
  auto other = startService(longer, "30");

  int calls = 0;
  EXPECT_FALSE(utils->startORQMonitoring([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(utils->orqExitMonitor->isMonitoring());
  EXPECT_TRUE(LogCapture::instance().has("TMS:: ORQ not exited", DBG));
  EXPECT_TRUE(LogCapture::instance().has("ProcessIDsForPath Path: " + servicePath_, DBG));
  other->kill(SIGKILL);
}

TEST_F(ServiceWatchTest, FindsEveryCopyAndWatchesTheFirstUntilItExits) {
  auto first = startService(servicePath_, "30");
  auto second = startService(servicePath_, "30");
  auto utils = KLUMOUtils::create();

  // In the order /proc lists them: by process id.
  std::vector<pid_t> expected{first->pid(), second->pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(utils->processIDsForPath(servicePath_), expected);
  EXPECT_TRUE(utils->processIDsForPath("").empty());
  auto& watched = expected.front() == first->pid() ? first : second;
  auto& unwatched = expected.front() == first->pid() ? second : first;

  std::atomic<int> calls{0};
  std::atomic<bool> onMonitorQueue{false};
  EXPECT_TRUE(utils->startORQMonitoring([&] {
    onMonitorQueue = utils->orqExitMonitor->queue()->isCurrent();
    ++calls;
  }));
  EXPECT_TRUE(LogCapture::instance().has(
      "TMS:: Start ORQ monitoring for PID: " + std::to_string(watched->pid()), DBG));

  // Only the first is watched.
  unwatched->kill(SIGKILL);
  unwatched->wait(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);

  watched->kill(SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onMonitorQueue.load());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(utils->orqExitMonitor->isMonitoring());  // the completion stopped the watch
  EXPECT_TRUE(LogCapture::instance().has("TMS:: ORQ has exited", DBG));
  EXPECT_TRUE(LogCapture::instance().has("TMS:: Stop tray monitoring", INF));
}

}  // namespace
