// The relay loop on virtual time with the recording service, a signed
// parent browser and real frames on pipes: throttle windows, the
// policy-fetch gap, re-verification, and the ways the loop ends (read
// failure, service stop, failed verification).
#include <gtest/gtest.h>

#include <iostream>

#include "events/KREvents.h"
#include "relay/RelayFixtures.h"

namespace {

using namespace korv::test;
using std::chrono::seconds;

// Checks the admission count without running the loop: the relay gets no usable descriptors, and
// time moves when a test advances the clock.
class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The throttle window is reset through a static call, apart from any one relay. Without it,
    // messages counted by an earlier test could use up this test's allowance.
    KLUMONativeService::resetThrottleWindow();
    LogCapture::instance().clear();
    relay = service->makeRelay(-1, -1, &clock);
  }
  // Each call is a real admission check and counts against the window, so calling this changes the
  // state that the next check sees.
  int admitted(int calls) {
    int yes = 0;
    for (int i = 0; i < calls; ++i) yes += relay->canReadRumMessage() ? 1 : 0;
    return yes;
  }
  // Declared before the relay, which holds a pointer to it, so that the clock is destroyed after
  // the relay.
  korv::test::ManualClock clock;
  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  std::shared_ptr<KLUMONativeService> relay;
};

TEST_F(ThrottleTest, TwentyPerWindowAndTheNextWindowOpensAtTheFirstCheckAfterAMinute) {
  EXPECT_EQ(admitted(20), 20);
  EXPECT_FALSE(relay->canReadRumMessage());  // the 21st
  EXPECT_EQ(relay->droppedRumMsgCount, 1u);
  EXPECT_TRUE(LogCapture::instance().has("KRumApp::canReadRumMessage: droppedRumMsgCount: 1"));

  clock.advance(seconds(59));
  // Still inside the first window. This refusal is counted as well, which makes the dropped count
  // 2 in the line logged when the next window opens.
  EXPECT_FALSE(relay->canReadRumMessage());
  // The first check 75 s after the start opens the next window, at 75 s.
  clock.advance(seconds(16));
  // Set by hand so that the check below can show that opening a window clears it.
  relay->throttleLimitReached = true;
  EXPECT_TRUE(relay->canReadRumMessage());
  EXPECT_TRUE(LogCapture::instance().has(
      "KRumApp::canReadRumMessage: last minute elapsed. Total readRumMsgCount:20 and "
      "droppedRumMsgCount: 2"));
  EXPECT_FALSE(relay->throttleLimitReached);
  // The check that opened the window was itself admitted and counted, so 19 more fill the limit of
  // 20.
  EXPECT_EQ(relay->readRumMsgCount, 1u);
  EXPECT_EQ(relay->droppedRumMsgCount, 0u);
  EXPECT_EQ(admitted(19), 19);
  // 134 s: still the window that opened at 75 s.
  clock.advance(seconds(59));
  EXPECT_FALSE(relay->canReadRumMessage());
  // Now 135 s, exactly 60 s after the window opened at 75 s: a full minute is enough, and no extra
  // second is needed.
  clock.advance(seconds(1));
  EXPECT_TRUE(relay->canReadRumMessage());
}

TEST_F(ThrottleTest, ZeroRefusesEverythingAndTheLargestValueNothing) {
  relay->throttleCnt = 0;
  EXPECT_EQ(admitted(5), 0);
  // A new window brings a new allowance, which is again zero.
  clock.advance(seconds(60));
  EXPECT_EQ(admitted(5), 0);

  KLUMONativeService::resetThrottleWindow();
  relay->throttleCnt = UINT64_MAX;  // "rum_throttle_cnt" -1 widened
  EXPECT_EQ(admitted(5000), 5000);
}

TEST_F(ThrottleTest, WindowTimesAreLoggedInRfc1036) {
  // A second clock with a known start, since the expected lines contain a full date. This format
  // has the weekday in full and a two-digit year.
  korv::test::ManualClock fixed(
      Poco::Timestamp::fromEpochTime(1714558830));  // 2024-05-01 10:20:30 UTC
  auto r = service->makeRelay(-1, -1, &fixed);
  r->canReadRumMessage();
  EXPECT_TRUE(LogCapture::instance().has(
      "KRumApp::canReadRumMessage,currTime: Wednesday, 1 May 24 10:20:30 GMT"));
  // The same moment as the current time, because the first check after a reset opens the window
  // then and there.
  EXPECT_TRUE(LogCapture::instance().has(
      "KRumApp::canReadRumMessage, lastResetTime: Wednesday, 1 May 24 10:20:30 GMT"));
}

// Tests schedule frames, closing and stops on the fake clock, call run() on their own thread, and
// look at frames, events and log after it returns. Everything has to be scheduled before run(),
// which does not come back until the loop ends.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KLUMONativeService::resetThrottleWindow();
    LogCapture::instance().clear();
    service->answer = serviceAnswer(allowingPolicy());
    // Notes the fake second of each question about the parent, so a test can compare the times of
    // verification.
    environment->onParentAsked = [this] { verifications.push_back(clock.seconds()); };
    pipes.relay->callerId = "abc";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "Captured log:\n" << log.dump();
  }
  void at(int second, std::function<void()> action) {
    clock.schedule(seconds(second), std::move(action));
  }
  // Frames for second 0 are in the pipe before the loop starts; later ones
  // are written when fake time passes their second.
  void sendAt(int second, const std::string& body) {
    if (second == 0) {
      pipes.write(frame(body));
    } else {
      at(second, [this, body] { pipes.write(frame(body)); });
    }
  }
  // End of input makes the next read fail, which is how a test ends a loop that has no other
  // reason to stop.
  void closeAt(int second) {
    at(second, [this] { pipes.closeInput(); });
  }
  // The flag is set before the stop is signalled, so a loop woken by the signal already finds it.
  // Tests that end this way expect no exit event.
  void stopFromServiceAt(int second) {
    at(second, [this] {
      pipes.relay->exitCallFromORQ = true;
      pipes.relay->onServiceStop();
    });
  }

  // The pipes are built from the clock, service and environment, so they are declared after them
  // and destroyed before them.
  SteppingClock clock;
  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  std::shared_ptr<FixedEnvironment> environment = browserEnvironment();
  std::vector<int64_t> verifications;  // fake seconds of each check of the parent
  PipeRelay pipes{service, &clock, environment};
  LogCapture& log = LogCapture::instance();
};

const std::string kReadFailed = "Failure: Rum message read failed.";

TEST_F(LoopTest, ClosedInputWritesTheFailureTextAndEndsWithTheExitEvent) {
  sendAt(0, policyFetch(3));
  closeAt(3);
  pipes.relay->run();

  auto frames = pipes.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], service->answer);
  EXPECT_EQ(frames[1], kReadFailed);
  EXPECT_TRUE(log.has("KRumApp::run:: Native App Read fail. Exit Native App", INF));
  auto events = service->eventsCopy();
  // The reader raises no event for closed input, so the empty-read event comes from the loop,
  // which received an empty text. The exit event follows it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, korv::events::na_rum_message_empty_read);
  EXPECT_EQ(events[0].key, "id");
  EXPECT_EQ(events[1].id, korv::events::na_rum_klumoapplication_exit);
  EXPECT_EQ(events[1].key, "");
  EXPECT_EQ(events[1].data, "");
  EXPECT_TRUE(log.has("KRumApp::run:: Stopped Native App", DBG));
}

TEST_F(LoopTest, EmptyFrameRaisesBothEmptyReadEventsAndEnds) {
  pipes.write(frame(""));
  pipes.relay->run();
  EXPECT_EQ(pipes.frames(), std::vector<std::string>{kReadFailed});
  // One event comes from the reader, which saw a length of 0, and one from the loop, which was
  // handed the empty text.
  EXPECT_EQ(service->countEvents(korv::events::na_rum_message_empty_read), 2);
  EXPECT_EQ(service->countEvents(korv::events::na_rum_klumoapplication_exit), 1);
}

TEST_F(LoopTest, ServiceNotRunningAtStartStopsWithoutTheExitEvent) {
  environment->serviceRunning = false;
  pipes.relay->run();
  EXPECT_EQ(pipes.frames(), std::vector<std::string>{kReadFailed});
  EXPECT_TRUE(log.has("KRumApp::readRumMessage, Native RPC server is shutting down.", DBG));
  EXPECT_EQ(service->countEvents(korv::events::na_rum_klumoapplication_exit), 0);
  // One pass of waiting plus three attempts of 2 s to join the reader, which is still blocked
  // because the input stays open: at most 7 s.
  EXPECT_LE(clock.seconds(), 1 + 3 * 2);
}

TEST_F(LoopTest, StopWhileAReadWaitsEndsWithinAboutASecond) {
  sendAt(0, policyFetch());
  stopFromServiceAt(10);
  pipes.relay->run();
  // One pass after the stop, then the joins of the still-blocked reader.
  EXPECT_LE(clock.seconds(), 10 + 1 + 3 * 2);
  auto frames = pipes.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], kReadFailed);
  EXPECT_EQ(service->countEvents(korv::events::na_rum_klumoapplication_exit), 0);
}

TEST_F(LoopTest, StopBetweenReadsEndsAtTheTurnsWait) {
  pipes.relay->throttleCnt = 0;  // no reads at all: every turn only waits
  // Zero switches off the policy-fetch check, so the scheduled stop is what ends the loop.
  pipes.relay->policy_fetch_interval = 0;
  stopFromServiceAt(5);
  pipes.relay->run();
  EXPECT_TRUE(pipes.frames().empty());
  // Exactly 5, with no seconds added for joining: no read was started, so there is no reader
  // thread to wait for.
  EXPECT_EQ(clock.seconds(), 5);
  EXPECT_EQ(service->countEvents(korv::events::na_rum_klumoapplication_exit), 0);
}

TEST_F(LoopTest, ThrottleEventOncePerWindow) {
  pipes.relay->throttleCnt = 0;
  pipes.relay->policy_fetch_interval = 0;
  stopFromServiceAt(130);  // windows open at 0, 60 and 120 s
  pipes.relay->run();
  auto events = service->eventsCopy();
  // Three windows give three events, although about 130 turns were refused. The debug line below
  // is written per refused turn, hence its far higher count.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.id, korv::events::na_rum_message_throttle);
    EXPECT_EQ(e.key, "reason");
    EXPECT_EQ(e.data, "");
  }
  EXPECT_GE(log.count("KRumApp::run:: Unable to read rum message for extension", DBG), 120);
}

TEST_F(LoopTest, ParentIsVerifiedOnTheFirstTurnAndAgainAfterFifteenMinutes) {
  pipes.relay->throttleCnt = 0;  // one-second turns without reads
  pipes.relay->policy_fetch_interval = 0;
  stopFromServiceAt(1000);
  pipes.relay->run();
  // Turns last one second, so the 15 minutes are met exactly at 900 s. The next check would fall
  // at 1800 s, after the stop at 1000 s.
  EXPECT_EQ(verifications, (std::vector<int64_t>{0, 900}));
  EXPECT_EQ(log.count("browser verification done", DBG), 2);
}

TEST_F(LoopTest, FailedVerificationEndsBeforeAnyRead) {
  environment->setParent(0);  // no parent to check
  pipes.write(frame(policyFetch()));
  pipes.relay->run();
  EXPECT_TRUE(pipes.frames().empty());
  EXPECT_TRUE(service->commandsCopy().empty());
  // Unlike a stop from the service, a failed verification does raise the exit event. The waiting
  // frame was neither answered nor passed on.
  EXPECT_EQ(service->countEvents(korv::events::na_rum_klumoapplication_exit), 1);
}

// The interval is in seconds. The number of answers leaves out the failure text that follows when
// the loop ends on closed input.
struct GapCase {
  const char* name;
  uint64_t interval;
  std::vector<std::pair<int, std::string>> frames;  // fake second, body
  bool endsOnGap;
  size_t answers;
};

TEST_F(LoopTest, PolicyFetchGapTable) {
  // The relay drops this message without an answer. In the table the upload at 26 s is then
  // measured from the fetch at 0 s, and 26 exceeds 20; with an accepted fetch at 12 s the gap is
  // 14 and the loop goes on.
  const std::string refusedFetch =
      extensionMessage(R"({"cmd":"policyfetch","rum":{},"version":1})");
  const std::vector<GapCase> cases = {
      // The fetch is handled within the first seconds; the upload comes
      // more than 20 s after it.
      {"an upload more than the interval after the fetch ends the loop after its answer",
       20,
       {{0, policyFetch(1)}, {24, upload(1)}},
       true,
       2},
      {"interval 0 switches the check off", 0, {{0, policyFetch(1)}, {24, upload(1)}}, false, 2},
      {"a refused policyfetch does not refresh the time",
       20,
       {{0, policyFetch(1)}, {12, refusedFetch}, {26, upload(1)}},
       true,
       2},
      {"an accepted policyfetch refreshes the time",
       20,
       {{0, policyFetch(1)}, {12, policyFetch(1)}, {26, upload(1)}},
       false,
       3},
      {"a dropped message skips the check", 20, {{0, policyFetch(1)}, {25, "{not json"}}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Service, clock and pipes are new for each case, but the throttle window is not, so it has to
    // be reset here.
    KLUMONativeService::resetThrottleWindow();
    log.clear();
    auto caseService = std::make_shared<RecordingService>();
    caseService->answer = serviceAnswer(allowingPolicy());
    SteppingClock caseClock;
    PipeRelay casePipes(caseService, &caseClock, browserEnvironment());
    casePipes.relay->callerId = "abc";
    casePipes.relay->policy_fetch_interval = c.interval;
    for (const auto& [second, body] : c.frames) {
      if (second == 0) {
        casePipes.write(frame(body));
        continue;
      }
      caseClock.schedule(seconds(second), [&casePipes, body] { casePipes.write(frame(body)); });
    }
    // Ends the cases without a gap. Where the gap ends the loop, run() returns earlier and this
    // close does not happen, which is why the clock must read less than 40.
    caseClock.schedule(seconds(40), [&casePipes] { casePipes.closeInput(); });
    casePipes.relay->run();

    auto frames = casePipes.frames();
    const std::string gapLine =
        "KRumApp::run:: The Native App did not receive 'policyfetch' within the specified "
        "interval of 20 seconds. Exiting.";
    EXPECT_EQ(log.has(gapLine, WAR), c.endsOnGap);
    if (c.endsOnGap) {
      // Ended right after the upload's answer, long before the input closed.
      EXPECT_EQ(frames.size(), c.answers);
      EXPECT_LT(caseClock.seconds(), 40);
    } else {
      ASSERT_EQ(frames.size(), c.answers + 1);
      EXPECT_EQ(frames.back(), kReadFailed);
    }
    // Stops at the first failing case, because the next one would clear the log that TearDown
    // prints.
    if (HasFailure()) break;
  }
}

TEST_F(LoopTest, DisallowedCallerGetsNoAnswerAndTheLoopGoesOn) {
  pipes.relay->callerId = "zzz";
  sendAt(0, policyFetch(1));
  closeAt(3);
  pipes.relay->run();
  // The dropped message has no frame of its own. The one frame here is the failure text written
  // when the input closes at 3 s.
  EXPECT_EQ(pipes.frames(), std::vector<std::string>{kReadFailed});
  EXPECT_EQ(service->countEvents(korv::events::na_rum_extension_id_validation_fail), 1);
  EXPECT_TRUE(log.has(
      "KRumApp::run:: Invalid RUM message received and dropped. Continuing operation.", WAR));
  EXPECT_TRUE(log.has(
      "KRumApp::isAllowedExtensionID: Caller ID 'zzz' did not match any allowed extension IDs",
      DBG));
}

TEST_F(LoopTest, UnreachableServiceAnswersWithTheFailureTextOnlyOnceTheCallerIsKnown) {
  // With no answer from the service no policy arrives, so the allow-list stays empty until the
  // test fills it at 5 s, between the two messages.
  service->reachable = false;
  sendAt(0, policyFetch(1));  // no allow-list yet: nothing is written
  at(5, [this] { pipes.relay->allowedExtensionIDs = {"abc"}; });
  sendAt(6, policyFetch(1));
  closeAt(10);
  pipes.relay->run();
  auto frames = pipes.frames();
  ASSERT_EQ(frames.size(), 2u);
  // The inner object is itself JSON text inside a string, hence the escaped quotes.
  EXPECT_EQ(frames[0], R"({"response":"{\"reason\":\"RPC Failed\",\"status\":\"Failure\"}"})");
  EXPECT_EQ(frames[1], kReadFailed);
  // Raised for the first message; by the second the caller is on the list.
  EXPECT_EQ(service->countEvents(korv::events::na_rum_extension_id_validation_fail), 1);
}

TEST_F(LoopTest, TheServiceReceivesTheRewrittenMessageAndThePolicyTakesEffect) {
  service->answer = serviceAnswer(allowingPolicy(
      R"(,"rum_throttle_cnt":7,"max_payload_size":1,"rum_policy_fetch_interval":0)"));
  sendAt(0, extensionMessage(R"({"version":5,"cmd":"policyfetch","z":1})"));
  closeAt(3);
  pipes.relay->run();
  auto commands = service->commandsCopy();
  ASSERT_EQ(commands.size(), 1u);
  // The version goes out as 0 and the members are sorted by key. The 5 that the extension sent is
  // kept in the relay, as the last check shows.
  EXPECT_EQ(commands[0], R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0,\"z\":1}"})");
  EXPECT_EQ(pipes.relay->throttleCnt, 7u);
  EXPECT_EQ(pipes.relay->max_payload_size.load(), 1024u);
  EXPECT_EQ(pipes.relay->policy_fetch_interval, 0u);
  EXPECT_EQ(pipes.relay->cachedExtensionVersion, 5u);
}

}  // namespace

namespace {

// The ends of the process from other threads: the status is recorded for the
// entry, the relay is stopped only where the path asks for it, and the
// process ends once however many threads try.
TEST(ProcessEndTest, RecordsStopsAndEndsOnce) {
  struct Case {
    const char* name;
    KLUMONativeService::ProcessEnd how;
    bool stops;
  };
  const Case cases[] = {
      {"stop command or refused second host", KLUMONativeService::ProcessEnd::kStopRelayFirst,
       true},
      {"fifth failed connection", KLUMONativeService::ProcessEnd::kAtOnce, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    auto relay = std::make_shared<RecordingService>()->makeRelay();
    std::vector<int> exits;
    // Takes the place of the real exit, so the test process survives and can count the attempts.
    relay->setProcessExit([&](int status) {
      // Recorded before the process ends, so the entry can see it.
      EXPECT_EQ(relay->pendingExitStatus(), status);
      exits.push_back(status);
    });
    // -1 means that no end of the process has been asked for yet.
    EXPECT_EQ(relay->pendingExitStatus(), -1);

    relay->endProcess(1, c.how);
    relay->endProcess(1, c.how);
    // Asks for a stop in both cases. In the second the end has already been taken by a call that
    // does not stop the relay, so this late request must leave the relay running.
    relay->endProcess(1, KLUMONativeService::ProcessEnd::kStopRelayFirst);

    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(relay->pendingExitStatus(), 1);
    EXPECT_EQ(relay->rpcStopServerCall.load(), c.stops);
    EXPECT_EQ(relay->quitEvent.tryWait(0), c.stops);
    EXPECT_EQ(LogCapture::instance().count("KRumApp::onServiceStop called", INF), c.stops ? 1 : 0);
  }
}

}  // namespace
