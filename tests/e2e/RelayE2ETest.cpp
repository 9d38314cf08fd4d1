// The relay's road through the real programs: the host, started by a signed
// browser stand-in as the unprivileged user, relays the extension's requests
// to the real service (root, signed by the maker) and writes its answers
// back; the limits the host keeps come from the service's policy, and what it
// reports shows up in the service's events file.
//
// Each frame costs one of the host's one-second turns, so the cases are kept
// to a handful of frames each.
#include <set>
#include <string>

#include "E2ETest.h"

namespace korv::e2e {
namespace {

using korv::test::frame;

// Events are sent concurrently from the global queue, so two raised one
// after the other may reach the service in either order. Where no event was
// sent after another's delivery, the tests compare the events as a set.
std::multiset<int64_t> idSet(const std::vector<Event>& events) {
  const auto ids = Sandbox::ids(events);
  return std::multiset<int64_t>(ids.begin(), ids.end());
}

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
  ASSERT_TRUE(box->waitForEvents(
      [](auto& e) { return count(e, events::kExit) == 1 && count(e, events::kEmptyRead) == 1; }, 5s,
      &events))
      << "no exit event";
  EXPECT_EQ(idSet(events), (std::multiset<int64_t>{events::kEmptyRead, events::kExit}));
  const Event* exit = find(events, events::kExit);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->key, "");
  EXPECT_EQ(exit->data, "");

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
  ASSERT_TRUE(box->waitForEvents(
      [](auto& e) { return count(e, events::kExit) == 1 && count(e, events::kThrottle) == 1; }, 5s,
      &events));
  EXPECT_EQ(idSet(events), (std::multiset<int64_t>{events::kThrottle, events::kExit}));
  const Event* throttle = find(events, events::kThrottle);
  ASSERT_TRUE(throttle);
  EXPECT_EQ(throttle->key, "reason");
  EXPECT_EQ(throttle->data, "");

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
  // The report of the oversized frame is in before the empty frame is
  // written, so it comes first; the two empty-read reports and the exit
  // event travel concurrently.
  ASSERT_TRUE(
      box->waitForEvents([](auto& e) { return count(e, events::kMaxPayloadSize) == 1; }, 15s));
  ASSERT_TRUE(host->write(frame("")));
  EXPECT_EQ(host->readFrame(15s), kReadFailed);
  EXPECT_EQ(host->wait(15s), 0);

  std::vector<Event> events;
  ASSERT_TRUE(box->waitForEvents(
      [](auto& e) { return count(e, events::kExit) == 1 && count(e, events::kEmptyRead) == 2; }, 5s,
      &events));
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

  ASSERT_TRUE(box->waitForEvents(
      [](auto& e) { return count(e, events::kExit) == 1 && count(e, events::kEmptyRead) == 1; }, 5s,
      &events));
  // The two refusals were in before the channel closed; the empty read and
  // the exit event after it travel concurrently.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].id, events::kExtensionIdValidationFail);
  EXPECT_EQ(events[1].id, events::kExtensionIdValidationFail);
  EXPECT_EQ(idSet({events[2], events[3]}),
            (std::multiset<int64_t>{events::kEmptyRead, events::kExit}));
  EXPECT_EQ(events.front().key, "id");
  EXPECT_NE(box->hostLog().find("KRumApp::isAllowedExtensionID: Caller ID "
                                "'abcdefghijklmnopabcdefghijklmnop' did not match any allowed "
                                "extension IDs"),
            std::string::npos);
}

// An upload whose archive would exceed the connection's 64 MiB limit: one
// letter outside ASCII makes the archive store the text as UTF-16, two bytes
// a character, so 33 MiB of it is too large. The host refuses it before
// sending (the failure answer at once, one log line), the connection to the
// service stays, no connection failure is counted, and the next upload is
// answered as usual.
TEST_F(RelayPolicyE2ETest, AnUploadTooLargeForTheServiceConnectionGetsTheFailureAnswer) {
  // Validating 33 MiB takes seconds, more than the policy-fetch gap on a
  // loaded machine: the gap check is off here.
  box->writePolicy(Sandbox::policyJson(20, 128, /*fetchInterval=*/0));
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string answer = box->expectedAnswer();

  auto host = box->startHost(Parent::Chrome, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  EXPECT_EQ(host->readFrame(15s), answer);
  const std::string big = uploadBody("{\"blob\":\"\xc3\xa9" + std::string(33u << 20, 'x') + "\"}");
  ASSERT_TRUE(host->write(frame(big)));
  EXPECT_EQ(host->readFrame(120s), kFailureAnswer);
  ASSERT_TRUE(host->write(frame(uploadBody())));
  EXPECT_EQ(host->readFrame(15s), answer) << "the host stopped serving";
  host->closeStdin();
  EXPECT_EQ(host->readFrame(15s), kReadFailed);
  EXPECT_EQ(host->wait(15s), 0);

  // The upload's debug records can fill a whole log, which the monitor then
  // rotates into an archive: the copy on standard error has every line.
  const std::string log = box->hostLog() + box->hostStderr();
  EXPECT_NE(log.find("sendKRALumoRumCommand:: message of "), std::string::npos);
  EXPECT_NE(log.find(" bytes not sent: its archive would exceed the service connection's limit "
                     "of 67108864 bytes"),
            std::string::npos);
  EXPECT_EQ(log.find("Connection to service for request"), std::string::npos)
      << "a connection failure was counted";
  EXPECT_EQ(service->diagnostics().find("refused, ending the connection"), std::string::npos)
      << service->diagnostics();
}

}  // namespace
}  // namespace korv::e2e
