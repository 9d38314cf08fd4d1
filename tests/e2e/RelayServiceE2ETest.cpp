// The host and the service as two live programs: answers that come too late,
// the operator's stop and clear-logs commands, the second host of one
// browser, the service going away or never being there, and a service that
// cannot be reached at all.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "E2ETest.h"

namespace fs = std::filesystem;

namespace korv::e2e {
namespace {

using korv::test::frame;
using Clock = std::chrono::steady_clock;

class RelayServiceE2ETest : public E2ETest {};

// A service that answers after 7 seconds: the host gives up at 5. While no
// policy has been taken over the allow-list is empty, so the caller gets
// nothing at all and is reported as not allowed.
TEST_F(RelayServiceE2ETest, LateAnswerBeforeAnyPolicyGivesNothing) {
  auto service = startService({"--rum-delay-ms", "7000"});
  ASSERT_TRUE(service);
  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  ASSERT_TRUE(box->waitForEvents(
      [](auto& e) { return count(e, events::kExtensionIdValidationFail) == 1; }, 15s));
  host->closeStdin();
  EXPECT_EQ(host->readFrame(15s), kReadFailed) << "an answer was written before any policy";
  EXPECT_EQ(host->wait(15s), 0);
  EXPECT_NE(box->hostLog().find("sendKRALumoRumCommand:: timeout"), std::string::npos);
}

// With a policy in place, a late answer gives the host's failure answer,
// about five seconds after the frame went in. The policy comes from a prompt
// service; it is then replaced by a late one on the same socket. Neither runs
// from the watched path: a third, silent instance does, so that swapping them
// does not stop the host.
TEST_F(RelayServiceE2ETest, LateAnswerAfterAPolicyGivesTheFailureAnswer) {
  std::string why;
  auto watched = box->startService({"--no-listen"}, &why, std::nullopt, box->root() + "/watched");
  ASSERT_TRUE(watched) << why;
  const std::string otherPath = box->root() + "/opt2/LUMOServiceController";
  auto prompt = box->startService({}, &why, otherPath);
  ASSERT_TRUE(prompt) << why;

  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  EXPECT_EQ(host->readFrame(15s), box->expectedAnswer());
  EXPECT_EQ(prompt->stop(), 0);
  auto late = box->startService({"--rum-delay-ms", "7000"}, &why, otherPath);
  ASSERT_TRUE(late) << why;

  const auto sent = Clock::now();
  ASSERT_TRUE(host->write(frame(uploadBody())));
  EXPECT_EQ(host->readFrame(20s), kFailureAnswer);
  const auto waited = Clock::now() - sent;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 9s) << "the host waited for the late answer";
  EXPECT_NE(box->hostLog().find("sendKRALumoRumCommand:: timeout"), std::string::npos);

  host->closeStdin();
  EXPECT_EQ(host->readFrame(15s), kReadFailed);
  EXPECT_EQ(host->wait(15s), 0);
}

// The operator's stop reaches the host through the service: status 1, and no
// exit event, because the service itself asked.
TEST_F(RelayServiceE2ETest, OperatorStopEndsTheHostWithoutAnExitEvent) {
  auto service = startService();
  ASSERT_TRUE(service);
  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  ASSERT_EQ(host->readFrame(15s), box->expectedAnswer());
  auto hostPid = host->childPid(5s);
  ASSERT_TRUE(hostPid);

  std::string output;
  EXPECT_EQ(box->control("stop", *hostPid, &output), 0) << output;
  EXPECT_NE(output.find(std::to_string(*hostPid) + " ok"), std::string::npos) << output;
  EXPECT_EQ(host->wait(10s), 1);

  // The service forgets the host once its connection has ended, after
  // every frame the host sent on it: an exit event, were one sent, is in
  // by then.
  const std::string disconnected = "host disconnected: pid " + std::to_string(*hostPid);
  EXPECT_TRUE(waitUntil(
      [&] { return service->diagnostics().find(disconnected) != std::string::npos; }, 10s))
      << service->diagnostics();
  EXPECT_EQ(count(box->events(), events::kExit), 0u);
  EXPECT_NE(box->hostLog().find("KRANative stop command received!!"), std::string::npos);
}

// Clear-logs removes this host's old logs (and only those); the relay goes on.
TEST_F(RelayServiceE2ETest, OperatorClearsTheHostsOldLogs) {
  const std::vector<std::string> old = {"KRANative_chrome_2020-01-01T00-00-00.000000.log",
                                        "KRANative_chrome_2020-01-01T00-00-00.000000.zip",
                                        "KRANative_chrome.dmp"};
  const std::string foreign = "KRANative_edge_2020-01-01T00-00-00.000000.log";
  for (const auto& name : old) korv::test::writeFile(box->logDir() + "/" + name, "old\n", 0666);
  korv::test::writeFile(box->logDir() + "/" + foreign, "other logger\n", 0666);

  auto service = startService();
  ASSERT_TRUE(service);
  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  ASSERT_EQ(host->readFrame(15s), box->expectedAnswer());

  std::string output;
  EXPECT_EQ(box->control("clear-logs", std::nullopt, &output), 0) << output;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& name : old)
          if (fs::exists(box->logDir() + "/" + name)) return false;
        return true;
      },
      5s))
      << "old logs left behind";
  EXPECT_TRUE(fs::exists(box->logDir() + "/" + foreign)) << "another logger's file was removed";

  ASSERT_TRUE(host->write(frame(uploadBody())));
  EXPECT_EQ(host->readFrame(15s), box->expectedAnswer()) << "the relay did not go on";
  EXPECT_NE(box->hostLog().find("KRANative Clear logs command received!!"), std::string::npos);
  host->closeStdin();
  EXPECT_EQ(host->wait(15s), 0);
}

// A second host started by the same browser process is refused by the
// service and ends with status 1; the first one goes on.
TEST_F(RelayServiceE2ETest, SecondHostOfTheSameBrowserIsRefused) {
  auto service = startService();
  ASSERT_TRUE(service);
  auto first = box->startTwoHosts(originOf(kExtensionId));
  ASSERT_TRUE(first->write(frame(policyFetchBody())));
  ASSERT_EQ(first->readFrame(15s), box->expectedAnswer());

  // Now the second profile speaks.
  int fifo = -1;
  ASSERT_TRUE(waitUntil(
      [&] { return (fifo = ::open(box->secondHostInput().c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
      10s));
  const std::string request = frame(policyFetchBody());
  EXPECT_EQ(::write(fifo, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(waitUntil(
      [&] { return korv::test::readFile(box->secondHostStatus()).find('\n') != std::string::npos; },
      15s));
  ::close(fifo);
  EXPECT_EQ(korv::test::readFile(box->secondHostStatus()), "1\n");
  EXPECT_EQ(korv::test::readFile(box->secondHostOutput()), "") << "the refused host answered";
  EXPECT_NE(box->hostLog().find("Multiple profiles not supported."), std::string::npos);

  ASSERT_TRUE(first->write(frame(uploadBody())));
  EXPECT_EQ(first->readFrame(15s), box->expectedAnswer());
  first->closeStdin();
  EXPECT_EQ(first->wait(15s), 0);
}

// The service exits while the host waits for a frame: the host gives up its
// read within about a second (its read pass) and ends without an exit event
// of its own. The reader thread stays blocked in its read of standard input,
// so the end comes after the three join attempts of 2 seconds each.
TEST_F(RelayServiceE2ETest, ServiceExitEndsTheWaitingHost) {
  auto service = startService();
  ASSERT_TRUE(service);
  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  ASSERT_EQ(host->readFrame(15s), box->expectedAnswer());
  // The host is in its next read: its reader has started it.
  EXPECT_TRUE(waitUntil(
      [&] { return test::countOf(box->hostLog(), "KRumApp::readRumMessageOnThread In") >= 2; },
      10s))
      << box->hostLog();

  const auto stopped = Clock::now();
  EXPECT_EQ(service->stop(), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        return box->hostLog().find(
                   "KRumApp::readRumMessage, Native RPC server is shutting down.") !=
               std::string::npos;
      },
      2500ms))
      << "the read was not given up within about a second";
  EXPECT_EQ(host->readFrame(15s), kReadFailed);
  EXPECT_EQ(host->wait(10s), 0);
  // One pass to notice the stop, three 2-second joins of the reader still
  // blocked in its read, then the end; the slack allows for slow runs
  // (sanitizer builds on a loaded machine).
  EXPECT_LT(Clock::now() - stopped, 1s + 3 * 2s + 3s);
  EXPECT_NE(box->hostLog().find("TMS:: ORQ has exited"), std::string::npos);
  EXPECT_EQ(count(box->events(), events::kExit), 0u);
}

// No service at all: the watch stops the relay before its first read ends.
TEST_F(RelayServiceE2ETest, ServiceNotRunningAtStartEndsTheHost) {
  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  EXPECT_EQ(host->readFrame(10s), kReadFailed);
  EXPECT_EQ(host->wait(10s), 0);
  EXPECT_NE(box->hostLog().find("TMS:: ORQ not exited"), std::string::npos);
}

// The service runs but publishes no socket: every request fails to connect
// (a RUM command and a not-allowed event per frame), and the fifth failure
// ends the host with status 1.
TEST_F(RelayServiceE2ETest, FifthFailedConnectionEndsTheHost) {
  auto service = startService({"--no-listen"});
  ASSERT_TRUE(service);
  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  std::string frames;
  for (int i = 0; i < 4; ++i) frames += frame(policyFetchBody());
  ASSERT_TRUE(host->write(frames));
  EXPECT_EQ(host->wait(20s), 1);
  EXPECT_EQ(host->drainStdout(1s), "") << "no answer without a service";
  EXPECT_NE(
      box->hostLog().find("KRumApp::XPC retry limit reached. restart service. xpcRetryCount: 5"),
      std::string::npos);
}

}  // namespace
}  // namespace korv::e2e
