// The relay's road through the real programs: the host, started by a signed
// browser stand-in as the unprivileged user, relays the extension's requests
// to the real service (root, signed by the maker) and writes its answers
// back; the limits the host keeps come from the service's policy, and what it
// reports shows up in the service's events file.
//
// Each frame costs one of the host's one-second turns, so the cases are kept
// to a handful of frames each.
#include <string>

#include "E2ETest.h"

namespace korv::e2e {
namespace {

using korv::test::frame;

class RelayE2ETest : public E2ETest, public ::testing::WithParamInterface<Parent> {};

// A whole conversation under each accepted browser: a policy fetch and
// uploads get the service's text unchanged, a malformed request is dropped
// without an answer and without ending the relay, and the closed channel
// ends it with the read-failure text, the empty-read and the exit events.
TEST_P(RelayE2ETest, PolicyFetchAndUploadsGetTheServicesAnswer) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string answer = box->expectedAnswer();
  ASSERT_FALSE(answer.empty());

  auto host = box->startHost(GetParam(), originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody(7))));
  EXPECT_EQ(host->readFrame(15s), answer);
  ASSERT_TRUE(host->write(frame(uploadBody())));
  EXPECT_EQ(host->readFrame(15s), answer);
  // "text" must be a string: dropped, no answer, the relay goes on.
  ASSERT_TRUE(host->write(frame("{\"text\":{\"cmd\":\"upload\"}}")));
  ASSERT_TRUE(host->write(frame(uploadBody("{\"page\":\"/cart\",\"lcp\":2100}"))));
  EXPECT_EQ(host->readFrame(15s), answer);

  host->closeStdin();
  EXPECT_EQ(host->readFrame(15s), kReadFailed);
  EXPECT_EQ(host->wait(15s), 0);
  EXPECT_EQ(host->drainStdout(1s), "") << "nothing but the frames above";

  std::vector<Event> events;
  ASSERT_TRUE(box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &events))
      << "no exit event";
  EXPECT_EQ(Sandbox::ids(events), (std::vector<int64_t>{events::kEmptyRead, events::kExit}));
  EXPECT_EQ(events.back().key, "");
  EXPECT_EQ(events.back().data, "");

  const std::string prefix = GetParam() == Parent::Chrome ? "KRANative_chrome_" : "KRANative_edge_";
  auto files = box->logFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind(prefix, 0), 0u) << files[0];
  const std::string log = box->hostLog();
  for (const char* line :
       {"KRumApp::run:: Started Native App", "browser verification done",
        "KRumApp::setCallerID, currentExtensionID: abcdefghijklmnopabcdefghijklmnop",
        "KRumApp::parseAllowedExtensions, allowed extension: abcdefghijklmnopabcdefghijklmnop",
        "KRumApp::validateAndParseExtensionPayload, Extension payload 'text' field is missing or "
        "not a string",
        "KRumApp::run:: Invalid RUM message received and dropped. Continuing operation.",
        "KRumApp::run:: Native App Read fail. Exit Native App",
        "KRumApp::run:: Stopped Native App"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The first request of a process asks for the full policy with version 0.
  EXPECT_NE(log.find("Sending 0 version to ORQ to get full rum policy"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Browsers, RelayE2ETest, ::testing::Values(Parent::Chrome, Parent::Edge),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

class RelayPolicyE2ETest : public E2ETest {};

// Throttle 2 a minute and a policy-fetch gap of 3 seconds, from the service:
// of four queued frames two are answered, the third turn is refused with one
// throttle event, and the missing policy fetch ends the relay.
TEST_F(RelayPolicyE2ETest, ThrottleAndFetchIntervalComeFromThePolicy) {
  box->writePolicy(Sandbox::policyJson(/*throttle=*/2, /*maxPayloadKiB=*/128,
                                       /*fetchInterval=*/3));
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string answer = box->expectedAnswer();

  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody()) + frame(uploadBody()) + frame(uploadBody()) +
                          frame(uploadBody())));
  EXPECT_EQ(host->readFrame(15s), answer);
  EXPECT_EQ(host->readFrame(15s), answer);
  // Refused turns read nothing; the gap ends the relay before the minute is over.
  EXPECT_EQ(host->readFrame(15s), std::nullopt) << "a throttled frame was answered";
  EXPECT_EQ(host->wait(15s), 0);

  std::vector<Event> events;
  ASSERT_TRUE(
      box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &events));
  EXPECT_EQ(Sandbox::ids(events), (std::vector<int64_t>{events::kThrottle, events::kExit}));
  EXPECT_EQ(events.front().key, "reason");
  EXPECT_EQ(events.front().data, "");

  const std::string log = box->hostLog();
  EXPECT_NE(log.find("KRumApp::getThrottleLimit: throttle limit for extension 2"),
            std::string::npos);
  EXPECT_NE(log.find("KRumApp::getPolicyFetchInterval: polcy interval :3"), std::string::npos);
  EXPECT_NE(log.find("KRumApp::canReadRumMessage: read counts have been increased from throttle "
                     "limit."),
            std::string::npos);
  EXPECT_NE(log.find("KRumApp::run:: The Native App did not receive 'policyfetch' within the "
                     "specified interval of 3 seconds. Exiting."),
            std::string::npos);
}

// A payload limit of 1 KiB from the service: a 2 KiB upload is reported and
// still relayed, then an empty frame is reported twice (by the reader and by
// the relay) and ends the relay.
TEST_F(RelayPolicyE2ETest, OversizedFrameIsReportedAndRelayedAndAnEmptyFrameEndsTheRelay) {
  box->writePolicy(Sandbox::policyJson(20, /*maxPayloadKiB=*/1, 20));
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string answer = box->expectedAnswer();

  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  EXPECT_EQ(host->readFrame(15s), answer);
  const std::string big = uploadBody("{\"blob\":\"" + std::string(2048, 'x') + "\"}");
  ASSERT_TRUE(host->write(frame(big)));
  EXPECT_EQ(host->readFrame(15s), answer) << "an oversized frame is still relayed";
  ASSERT_TRUE(host->write(frame("")));
  EXPECT_EQ(host->readFrame(15s), kReadFailed);
  EXPECT_EQ(host->wait(15s), 0);

  std::vector<Event> events;
  ASSERT_TRUE(
      box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &events));
  EXPECT_EQ(count(events, events::kMaxPayloadSize), 1u);
  EXPECT_EQ(count(events, events::kEmptyRead), 2u);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.front().id, events::kMaxPayloadSize);
  EXPECT_EQ(box->hostLog().find("KRumApp::getMaxPayloadSize: max payload size :1024") ==
                std::string::npos,
            false);
}

// An extension the policy does not name gets nothing back, and each of its
// messages is reported; the read failure at the end is still written.
TEST_F(RelayPolicyE2ETest, DisallowedCallerGetsNoAnswer) {
  box->writePolicy(Sandbox::policyJson(20, 128, 20, {kOtherExtensionId}));
  auto service = startService();
  ASSERT_TRUE(service);

  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody()) + frame(uploadBody())));
  std::vector<Event> events;
  ASSERT_TRUE(box->waitForEvents(
      [](auto& e) { return count(e, events::kExtensionIdValidationFail) == 2; }, 15s, &events));
  host->closeStdin();
  EXPECT_EQ(host->readFrame(15s), kReadFailed) << "the refused messages were answered";
  EXPECT_EQ(host->wait(15s), 0);

  ASSERT_TRUE(
      box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &events));
  EXPECT_EQ(Sandbox::ids(events), (std::vector<int64_t>{events::kExtensionIdValidationFail,
                                                        events::kExtensionIdValidationFail,
                                                        events::kEmptyRead, events::kExit}));
  EXPECT_EQ(events.front().key, "id");
  EXPECT_NE(box->hostLog().find("KRumApp::isAllowedExtensionID: Caller ID "
                                "'abcdefghijklmnopabcdefghijklmnop' did not match any allowed "
                                "extension IDs"),
            std::string::npos);
}

}  // namespace
}  // namespace korv::e2e
