// The service's pure pieces: the policy file and its answer nesting, the
// events file lines, the second-host rule, the command line, the
// operator's request routing and the daily look at the browsers' signing
// certificates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "BrowserCertificateWatch.h"
#include "ControlChannel.h"
#include "EventsFile.h"
#include "HostRegistry.h"
#include "RumPolicy.h"
#include "ServiceLimits.h"
#include "ServiceOptions.h"
#include "ServiceTestSwitches.h"
#include "platform/ipc/Envelope.h"
#include "support/SigningFixtures.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"

using namespace korv::service;

namespace {

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Reads the answer back the way the host does: each level is a string member
// holding the next level's JSON text.
struct Unwrapped {
  Poco::JSON::Object::Ptr response, policy, rum;
};
Unwrapped unwrap(const std::string& answer) {
  auto top = parseObject(answer);
  EXPECT_EQ(top->size(), 1u);
  EXPECT_TRUE(top->get("response").isString());
  Unwrapped u;
  u.response = parseObject(top->getValue<std::string>("response"));
  EXPECT_TRUE(u.response->get("policy").isString());
  u.policy = parseObject(u.response->getValue<std::string>("policy"));
  EXPECT_TRUE(u.policy->get("rum").isString());
  u.rum = parseObject(u.policy->getValue<std::string>("rum"));
  return u;
}

}  // namespace

TEST(RumPolicyTest, DefaultsNestFourLevelsAndAllowNobody) {
  RumPolicy policy;
  auto u = unwrap(policy.answerText());
  EXPECT_EQ(u.response->getValue<int>("version"), 1);
  EXPECT_EQ(u.rum->size(), 4u);
  EXPECT_EQ(u.rum->getValue<std::string>("rum_allowed_extensions"), "");
  EXPECT_EQ(u.rum->getValue<int>("rum_throttle_cnt"), 20);
  EXPECT_EQ(u.rum->getValue<int>("max_payload_size"), 128);
  EXPECT_EQ(u.rum->getValue<int>("rum_policy_fetch_interval"), 20);
}

TEST(RumPolicyTest, FileValuesReachTheInnermostLevel) {
  korv::test::TempDir dir;
  std::string path = dir.path() + "/policy.json";
  korv::test::writeFile(path, R"({"version": 7, "rum_allowed_extensions":
      ["abcdefghijklmnop", " chrome-extension://qrstuvwx/ "],
      "rum_throttle_cnt": -1, "max_payload_size": 256, "rum_policy_fetch_interval": 0})");
  auto policy = RumPolicy::fromFile(path);
  ASSERT_TRUE(policy) << policy.error();
  auto u = unwrap(policy->answerText());
  EXPECT_EQ(u.response->getValue<int>("version"), 7);
  EXPECT_EQ(u.rum->getValue<std::string>("rum_allowed_extensions"),
            "chrome-extension://abcdefghijklmnop/,chrome-extension://qrstuvwx/");
  EXPECT_EQ(u.rum->getValue<int>("rum_throttle_cnt"), -1);
  EXPECT_EQ(u.rum->getValue<int>("max_payload_size"), 256);
  EXPECT_EQ(u.rum->getValue<int>("rum_policy_fetch_interval"), 0);
}

TEST(RumPolicyTest, CommaSeparatedListIsAcceptedToo) {
  auto policy =
      RumPolicy::fromJson(R"({"rum_allowed_extensions": "chrome-extension://abc/, def,,"})");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->allowedExtensions, (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(policy->throttleCnt, 20);  // untouched keys keep their defaults
}

TEST(RumPolicyTest, BadDocumentsAreRefusedWithAReason) {
  struct Case {
    const char* json;
    const char* expectInError;
  } cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {"[1]", "must be a JSON object"},
      {R"({"rum_throttle_cnt": "20"})", "rum_throttle_cnt"},
      {R"({"rum_throttle_cnt": 2.5})", "rum_throttle_cnt"},
      {R"({"version": 4294967296})", "version"},
      {R"({"max_payload_size": 2097152})", "max_payload_size"},
      {R"({"max_payload_size": -1})", "max_payload_size"},
      {R"({"rum_policy_fetch_interval": -5})", "rum_policy_fetch_interval"},
      {R"({"rum_throtle_cnt": 5})", "unknown policy key"},
      {R"({"rum_allowed_extensions": 5})", "array of strings"},
      {R"({"rum_allowed_extensions": [5]})", "must be strings"},
      {R"({"rum_allowed_extensions": ["chrome-extension://abc"]})", "trailing slash"},
      {R"({"rum_allowed_extensions": ["chrome-extension:///"]})", "empty"},
      {R"({"rum_allowed_extensions": ["a b"]})", "not a valid identifier"},
      {R"({"rum_allowed_extensions": ["a/b"]})", "not a valid identifier"},
  };
  for (const auto& c : cases) {
    auto policy = RumPolicy::fromJson(c.json);
    ASSERT_FALSE(policy) << c.json;
    EXPECT_NE(policy.error().find(c.expectInError), std::string::npos)
        << c.json << " -> " << policy.error();
  }
}

TEST(RumPolicyTest, UnreadableFilesAreErrors) {
  korv::test::TempDir dir;
  auto missing = RumPolicy::fromFile(dir.path() + "/missing.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();
  EXPECT_FALSE(RumPolicy::fromFile(dir.path()));  // a directory
  std::string big = dir.path() + "/big.json";
  korv::test::writeFile(big, std::string((1 << 20) + 10, ' '));
  auto tooBig = RumPolicy::fromFile(big);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().find("larger than"), std::string::npos) << tooBig.error();
}

// What a reload logs: each changed value once, nothing for what stayed.
TEST(RumPolicyTest, ChangesNameWhatAReloadAltered) {
  RumPolicy base;
  base.allowedExtensions = {"a", "b"};
  struct Case {
    const char* name;
    void (*edit)(RumPolicy&);
    std::vector<std::string> changes;
  } const cases[] = {
      {"nothing", [](RumPolicy&) {}, {}},
      {"version and limits",
       [](RumPolicy& p) {
         p.version = 2;
         p.throttleCnt = 30;
         p.maxPayloadSizeKiB = 64;
         p.policyFetchInterval = 0;
       },
       {"version 1 -> 2", "rum_throttle_cnt 20 -> 30", "max_payload_size 128 -> 64",
        "rum_policy_fetch_interval 20 -> 0"}},
      {"allow-list",
       [](RumPolicy& p) {
         p.allowedExtensions = {"b", "c", "d"};
       },
       {"allowed extensions added: c, d", "allowed extensions removed: a"}},
      {"allow-list order",
       [](RumPolicy& p) {
         p.allowedExtensions = {"b", "a"};
       },
       {"allowed extensions reordered"}},
  };
  for (const auto& c : cases) {
    RumPolicy after = base;
    c.edit(after);
    EXPECT_EQ(policyChanges(base, after), c.changes) << c.name;
  }
}

TEST(EventsFileTest, LinesCarryTheEventAndItsNameAndAreOnDiskAtOnce) {
  korv::test::TempDir dir;
  std::string path = dir.path() + "/events.jsonl";
  EventsFile file;
  auto opened = file.open(path);
  ASSERT_TRUE(opened) << opened.error();
  // Hostile texts must come out as valid JSON on a single line.
  HostEvent throttle{3303169, "reason", "", 1700000000123456};
  HostEvent odd{42, "id", "line\nbreak \"quoted\" \x01 \xff \xc3\xa9 \xed\xa0\x80 \xe2\x82", -1};
  ASSERT_TRUE(file.append(throttle, 4242, 1000));
  ASSERT_TRUE(file.append(odd, 7, 1000));

  std::string content = korv::test::readFile(path);
  auto nl = content.find('\n');
  ASSERT_NE(nl, std::string::npos);
  ASSERT_EQ(content.find('\n', nl + 1), content.size() - 1);  // exactly two lines
  auto first = parseObject(content.substr(0, nl));
  EXPECT_EQ(first->getValue<int64_t>("eventID"), 3303169);
  EXPECT_EQ(first->getValue<std::string>("name"), "na_rum_message_throttle");
  EXPECT_EQ(first->getValue<std::string>("eventKey"), "reason");
  EXPECT_EQ(first->getValue<std::string>("eventData"), "");
  EXPECT_EQ(first->getValue<int64_t>("eventTimeUs"), 1700000000123456);
  EXPECT_EQ(first->getValue<int>("pid"), 4242);
  EXPECT_EQ(first->getValue<int>("uid"), 1000);
  auto second = parseObject(content.substr(nl + 1));
  EXPECT_EQ(second->getValue<std::string>("name"), "unknown");
  // Invalid UTF-8 (a stray byte, a surrogate, a cut sequence) becomes U+FFFD;
  // valid multi-byte characters pass unchanged.
  EXPECT_EQ(second->getValue<std::string>("eventData"),
            "line\nbreak \"quoted\" \x01 \xEF\xBF\xBD \xc3\xa9 "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(EventsFileTest, RefusesASymlinkInPlaceOfTheFile) {
  korv::test::TempDir dir;
  std::string target = dir.path() + "/target";
  korv::test::writeFile(target, "");
  std::string link = dir.path() + "/events.jsonl";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EventsFile file;
  EXPECT_FALSE(file.open(link));
}

TEST(EventsFileTest, EventParametersMustHaveTheirKinds) {
  using fnd::Dictionary;
  using fnd::Value;
  Dictionary good{{"eventID", Value(int64_t{2189313})},
                  {"eventKey", Value("id")},
                  {"eventData", Value("")},
                  {"eventTimeUs", Value(int64_t{5})}};
  auto event = EventsFile::fromParams(good);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->eventId, 2189313);
  EXPECT_EQ(event->eventTimeUs, 5);

  std::map<std::string, Value> breakers = {{"eventID", Value("2189313")},
                                           {"eventTimeUs", Value(1.5)},
                                           {"eventKey", Value(int64_t{1})},
                                           {"eventData", Value(fnd::Null{})}};
  for (const auto& [key, wrong] : breakers) {
    Dictionary d = good;
    d[key] = wrong;
    auto wrongKind = EventsFile::fromParams(d);
    ASSERT_FALSE(wrongKind) << key;
    EXPECT_NE(wrongKind.error().find(key), std::string::npos) << wrongKind.error();
    d.erase(key);
    EXPECT_FALSE(EventsFile::fromParams(d)) << key << " missing";
  }
}

TEST(EventsFileTest, OversizedTextsAreRefusedWithTheirBound) {
  using fnd::Dictionary;
  using fnd::Value;
  struct Case {
    const char* key;
    size_t bytes;
    bool ok;
  } cases[] = {{"eventKey", kMaxEventKeyBytes, true},
               {"eventKey", kMaxEventKeyBytes + 1, false},
               {"eventData", kMaxEventDataBytes, true},
               {"eventData", kMaxEventDataBytes + 1, false}};
  for (const auto& c : cases) {
    Dictionary d{{"eventID", Value(int64_t{1})},
                 {"eventKey", Value("id")},
                 {"eventData", Value("")},
                 {"eventTimeUs", Value(int64_t{5})}};
    d[c.key] = Value(std::string(c.bytes, 'x'));
    auto event = EventsFile::fromParams(d);
    EXPECT_EQ(event.has_value(), c.ok) << c.key << " " << c.bytes;
    if (!c.ok && !event) {
      EXPECT_NE(event.error().find(std::string(c.key) + "\" is longer than"), std::string::npos)
          << event.error();
    }
  }
}

// The file is rotated before a line would take it past its cap: one older
// generation is kept, so the disk holds at most twice the cap.
TEST(EventsFileTest, RotatesAtItsCapKeepingOneOlderGeneration) {
  korv::test::TempDir dir;
  const std::string path = dir.path() + "/events.jsonl";
  const HostEvent event{3303169, "reason", std::string(100, 'x'), 1};
  const size_t line = EventsFile::formatLine(event, 7, 1000).size() + 1;
  const uint64_t cap = 10 * line + line / 2;  // ten lines fit, the eleventh does not
  // An earlier run's lines count towards the cap.
  korv::test::writeFile(path, std::string(3 * line, 'y'));
  EventsFile file(cap);
  auto opened = file.open(path);
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(file.append(event, 7, 1000));
  EXPECT_EQ(std::filesystem::file_size(path), 10 * line);
  EXPECT_FALSE(std::filesystem::exists(EventsFile::rotatedPath(path)));
  ASSERT_TRUE(file.append(event, 7, 1000));
  EXPECT_EQ(std::filesystem::file_size(path), line);
  EXPECT_EQ(std::filesystem::file_size(EventsFile::rotatedPath(path)), 10 * line);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(file.append(event, 7, 1000));
  EXPECT_LE(std::filesystem::file_size(path), cap);
  EXPECT_EQ(std::filesystem::file_size(EventsFile::rotatedPath(path)), 10 * line);

  // A line larger than the whole cap is refused rather than written.
  EventsFile tiny(line - 1);
  ASSERT_TRUE(tiny.open(dir.path() + "/tiny.jsonl"));
  EXPECT_FALSE(tiny.append(event, 7, 1000));
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/tiny.jsonl"), 0u);

  // A device is never rotated away.
  EventsFile device(line);
  opened = device.open("/dev/null");
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(device.append(event, 7, 1000));
  EXPECT_TRUE(std::filesystem::exists("/dev/null"));
  EXPECT_FALSE(std::filesystem::exists("/dev/null.1"));
}

// Connection queues ask whether events are recorded while another queue's
// append rotates the file (a new descriptor): the question takes the lock
// too (the thread sanitizer sees a race otherwise).
TEST(EventsFileTest, IsOpenMeetsARotationOnAnotherQueue) {
  korv::test::TempDir dir;
  const HostEvent event{3303169, "reason", "data", 1};
  const size_t line = EventsFile::formatLine(event, 7, 1000).size() + 1;
  EventsFile file(2 * line);  // every second line rotates
  ASSERT_TRUE(file.open(dir.path() + "/events.jsonl"));
  std::thread appender([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(file.append(event, 7, 1000));
  });
  int open = 0;
  for (int i = 0; i < 200; ++i) open += file.isOpen() ? 1 : 0;
  appender.join();
  EXPECT_EQ(open, 200);
}

TEST(ServiceLimitsTest, ConnectionsAreCountedPerUserAndInAll) {
  ConnectionLimits limits(3, 4);
  using V = ConnectionLimits::Verdict;
  struct Step {
    char op;  // a: admit, r: release
    uid_t uid;
    V expected;
    uid_t evicted = 0;  // for V::Evicting
  } steps[] = {
      {'a', 1000, V::Admitted},
      {'a', 1000, V::Admitted},
      {'a', 1000, V::Admitted},
      {'a', 1000, V::UserFull},
      {'a', 1001, V::Admitted},  // the total is reached: 1000 holds 3, 1001 holds 1
      // 1002 holds nothing, less than an equal share (4 / 3): in place of
      // one of 1000's, the largest holder.
      {'a', 1002, V::Evicting, 1000},
      // 1001 holds 1 of an equal share of 4 / 3 = 1: no more.
      {'a', 1001, V::AllFull},
      // 1003: share 4 / 4 = 1, holds none; 1000 holds 2 > 0 + 1.
      {'a', 1003, V::Evicting, 1000},
      // Now everybody holds 1: taking one would only move the unfairness.
      {'a', 1004, V::AllFull},
      {'r', 1003, V::Admitted},
      {'a', 1000, V::Admitted},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    if (s.op == 'r') {
      limits.release(s.uid);
      continue;
    }
    uid_t evicted = 0;
    EXPECT_EQ(limits.admit(s.uid, &evicted), s.expected) << "step " << i;
    EXPECT_EQ(evicted, s.evicted) << "step " << i;
  }
  EXPECT_EQ(limits.openOf(1000), 2u);
  EXPECT_EQ(limits.open(), 4u);
  EXPECT_EQ(limits.refusalsOf(1000), 1u);
  EXPECT_EQ(limits.refusalsOf(1001), 1u);
  EXPECT_EQ(limits.refusalsOf(1004), 1u);
  // Releasing a uid with nothing open changes nothing.
  limits.release(4242);
  EXPECT_EQ(limits.open(), 4u);
}

// Each user's events share one rate and one daily share of the events file,
// whatever the number of the user's connections; other users keep theirs.
TEST(ServiceLimitsTest, EventBudgetsBelongToTheUser) {
  korv::test::ManualClock clock;
  using V = UserEventBudgets::Verdict;
  UserEventBudgets budgets(1000, clock, 3, std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budgets.takeEvent(1000), V::Taken) << i;
  EXPECT_EQ(budgets.takeEvent(1000), V::OverRate);
  EXPECT_EQ(budgets.takeEvent(1001), V::Taken);  // another user's own burst
  // The share: 1,000 bytes a day, refilled evenly.
  EXPECT_EQ(budgets.takeBytes(1000, 600), V::Taken);
  EXPECT_EQ(budgets.takeBytes(1000, 500), V::OverShare);
  EXPECT_EQ(budgets.takeBytes(1001, 1000), V::Taken);
  clock.advance(std::chrono::hours(2));  // 83 bytes back: 483
  EXPECT_EQ(budgets.takeBytes(1000, 500), V::OverShare);
  clock.advance(std::chrono::hours(1));  // 42 more (the part of a byte carried): 525
  EXPECT_EQ(budgets.takeBytes(1000, 500), V::Taken);
  // Many small steps earn what one long one does (parts of a byte carry).
  for (int i = 0; i < 24 * 60; ++i) {
    clock.advance(std::chrono::minutes(1));  // 0.69 bytes a step
    EXPECT_EQ(budgets.takeBytes(1000, 0), V::Taken);
  }
  EXPECT_EQ(budgets.takeBytes(1000, 1000), V::Taken);
  EXPECT_EQ(budgets.takeBytes(1000, 1), V::OverShare);
  // A long quiet time refills no more than a day's share.
  clock.advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(budgets.takeBytes(1000, 1001), V::OverShare);
  EXPECT_EQ(budgets.takeBytes(1000, 1000), V::Taken);
  EXPECT_EQ(budgets.droppedOf(1000).overRate, 1u);
  EXPECT_EQ(budgets.droppedOf(1000).overShare, 4u);
  EXPECT_EQ(budgets.dropped().size(), 1u);  // 1001 had nothing refused
}

TEST(ServiceLimitsTest, EventsAreHeldToABurstAndARate) {
  korv::test::ManualClock clock;
  EventRateLimiter limiter(clock, 3, std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take()) << i;
  EXPECT_FALSE(limiter.take());
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(limiter.take());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.take());
  EXPECT_FALSE(limiter.take());
  // Half an interval is kept towards the next token.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(limiter.take());
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(limiter.take());
  EXPECT_FALSE(limiter.take());
  // A long quiet time refills no more than the burst.
  clock.advance(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take()) << i;
  EXPECT_FALSE(limiter.take());
  EXPECT_EQ(limiter.refused(), 5u);
}

// Each user's bytes in flight against its budget, step by step: what is
// granted, what is given back, and a budget raised to the user's largest
// frame cap so that one whole frame always fits.
TEST(ServiceLimitsTest, BytesInFlightAreBudgetedPerUser) {
  constexpr size_t kBudget = 1000;
  UserReadBudgets budgets(kBudget);
  enum Op { Take, TakeAnyway, GiveBack };
  struct Step {
    const char* what;
    uid_t uid;
    size_t frameCap;  // of the connection asking
    Op op;
    size_t bytes;
    size_t granted;   // for Take
    size_t inFlight;  // of `uid` after the step
  };
  const Step steps[] = {
      {"within the budget", 1, 100, Take, 600, 600, 600},
      {"across it: the rest", 1, 100, Take, 600, 400, 1000},
      {"at it: nothing", 1, 100, Take, 1, 0, 1000},
      {"another user is not charged", 2, 100, Take, 1000, 1000, 1000},
      {"bytes given back", 1, 100, GiveBack, 300, 0, 700},
      {"are granted again", 1, 100, Take, 500, 300, 1000},
      {"a larger cap raises the budget", 1, 5000, Take, 4000, 4000, 5000},
      {"all given back", 1, 100, GiveBack, 5000, 0, 0},
      {"one whole frame of the largest cap fits", 1, 100, Take, 5000, 5000, 5000},
      {"and no more", 1, 100, Take, 1, 0, 5000},
      {"but the frame that leads, past the budget", 1, 100, TakeAnyway, 3000, 0, 8000},
      {"others get nothing meanwhile", 1, 100, Take, 1, 0, 8000},
      {"bytes given back below the budget", 1, 100, GiveBack, 3001, 0, 4999},
      {"then what is left", 1, 100, Take, 10, 1, 5000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto account = budgets.accountOf(step.uid, step.frameCap);
    if (step.op == Take) {
      EXPECT_EQ(account->take(step.bytes), step.granted);
    } else if (step.op == TakeAnyway) {
      account->takeAnyway(step.bytes);
    } else {
      account->giveBack(step.bytes);
    }
    const auto inFlight = budgets.inFlight();
    const auto it = inFlight.find(step.uid);
    EXPECT_EQ(it == inFlight.end() ? 0u : it->second.inFlight, step.inFlight);
  }
  EXPECT_EQ(budgets.inFlight().at(1).budget, 5000u);
  EXPECT_EQ(budgets.inFlight().at(2).budget, kBudget);
}

TEST(ServiceLimitsTest, RefusalsAreLoggedAtPowersOfTen) {
  for (uint64_t n : {1ull, 10ull, 100ull, 1000ull, 10000000000000000000ull}) {
    EXPECT_TRUE(isPowerOfTen(n)) << n;
  }
  for (uint64_t n : {0ull, 2ull, 11ull, 20ull, 99ull, 101ull, 110ull}) {
    EXPECT_FALSE(isPowerOfTen(n)) << n;
  }
}

TEST(HostRegistryTest, SecondHostOfTheSameParentIsRefused) {
  // pid -> facts; the test edits it to re-parent and to reuse pids.
  std::map<pid_t, ProcessFacts> procs = {
      {100, {10, 1000}}, {101, {10, 1001}}, {102, {11, 1002}}, {103, {1, 1003}}, {104, {1, 1004}}};
  HostRegistry registry([&](pid_t pid) -> std::optional<ProcessFacts> {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(registry.add(1, 100, 1000));
  EXPECT_FALSE(registry.add(2, 101, 1001));  // same parent 10
  EXPECT_TRUE(registry.isRefused(2));
  EXPECT_TRUE(registry.add(3, 102, 1002));  // another browser
  EXPECT_TRUE(registry.add(4, 100, 1000));  // a second connection of the same host
  EXPECT_TRUE(registry.add(5, 103, 1003));  // orphans (parent 1) share no browser
  EXPECT_TRUE(registry.add(6, 104, 1004));
  EXPECT_TRUE(registry.add(7, 999, 9));   // gone before we looked
  EXPECT_TRUE(registry.add(11, 101, 5));  // pid 101 reused since it connected

  // Only accepted hosts are counted and addressed.
  auto accepted = registry.acceptedHosts();
  EXPECT_EQ(accepted.size(), 7u);

  // Once the first host left, a newcomer of parent 10 is accepted, even
  // though the refused host 101 is still connected.
  registry.remove(1);
  registry.remove(4);
  procs[105] = {10, 1005};
  EXPECT_TRUE(registry.add(8, 105, 1005));

  // A host whose pid was reused by another process no longer counts.
  procs[105] = {10, 77777};
  procs[106] = {10, 1006};
  EXPECT_TRUE(registry.add(9, 106, 1006));
  // Re-parented hosts no longer block their old browser's newcomers.
  procs[106] = {1, 1006};
  procs[107] = {10, 1007};
  EXPECT_TRUE(registry.add(10, 107, 1007));
}

// A newcomer is compared with the hosts connected under its own parent
// only: connecting n hosts of n browsers reads n processes, not n²/2 (at
// 2,000 hosts the accept of the last one read 2,000 processes).
TEST(HostRegistryTest, ANewcomerReadsOnlyTheHostsOfItsOwnParent) {
  std::map<pid_t, ProcessFacts> procs;
  size_t reads = 0;
  HostRegistry registry([&](pid_t pid) -> std::optional<ProcessFacts> {
    ++reads;
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  });
  constexpr pid_t kHosts = 200;
  for (pid_t i = 0; i < kHosts; ++i) {
    procs[1000 + i] = {static_cast<pid_t>(10 + i), static_cast<uint64_t>(5000 + i)};
    EXPECT_TRUE(registry.add(static_cast<HostRegistry::ConnectionId>(i), 1000 + i,
                             static_cast<uint32_t>(5000 + i)));
  }
  EXPECT_EQ(reads, static_cast<size_t>(kHosts));

  // A second host of the first browser reads itself and that browser's host.
  reads = 0;
  procs[2000] = {10, 6000};
  EXPECT_FALSE(registry.add(kHosts, 2000, 6000));
  EXPECT_EQ(reads, 2u);
}

TEST(HostRegistryTest, ReadsParentAndStartTimeFromProc) {
  auto self = HostRegistry::procFacts(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_GT(self->startTime, 0u);
  EXPECT_FALSE(HostRegistry::procFacts(0));
  EXPECT_FALSE(HostRegistry::procFacts(4'194'305));
}

// Each line as the packaged service reads it (the operator's options only)
// and as its test build does (with the test switches).
TEST(ServiceOptionsTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool shipped;    // accepted by the packaged service
    bool testBuild;  // accepted by the test build
  } cases[] = {
      {{}, true, true},
      {{"--policy", "p.json", "--events", "e.jsonl", "--verbose"}, true, true},
      {{"--help"}, true, true},
      {{"--control", "stop", "--pid", "42"}, true, true},
      {{"--control", "clear-logs"}, true, true},
      {{"--control", "status"}, true, true},
      {{"--policy"}, false, false},
      {{"--control", "reboot"}, false, false},
      {{"--pid", "42"}, false, false},
      {{"--control", "stop", "--pid", "0"}, false, false},
      {{"--bogus"}, false, false},
      // The test switches.
      {{"--no-listen"}, false, true},
      {{"--handshake-delay-ms", "7000", "--rum-delay-ms", "6000", "--fail-rum"}, false, true},
      {{"--no-handshake"}, false, true},
      {{"--allow-unsigned-hosts", "--events-file-cap", "65536"}, false, true},
      {{"--events-file-cap", "8388608"}, false, true},
      {{"--policy", "p.json", "--allow-unsigned-hosts"}, false, true},
      {{"--handshake-delay-ms", "-1"}, false, false},
      {{"--handshake-delay-ms", "12abc"}, false, false},
      {{"--rum-delay-ms", "3600001"}, false, false},
      {{"--no-handshake", "--handshake-delay-ms", "5"}, false, false},
      {{"--events-file-cap", "65535"}, false, false},
      {{"--events-file-cap", "8388609"}, false, false},
      {{"--events-file-cap"}, false, false},
      {{"--no-signature-check", "--max-connections", "4096"}, false, true},
      {{"--max-connections", "65536"}, false, true},
      {{"--max-connections", "65537"}, false, false},
      {{"--max-connections", "0"}, false, false},
  };
  for (const auto& c : cases) {
    for (const OptionExtension* build :
         {static_cast<const OptionExtension*>(nullptr), &testSwitches()}) {
      auto o = ServiceOptions::parse(c.args, build);
      EXPECT_EQ(o.has_value(), build ? c.testBuild : c.shipped)
          << ::testing::PrintToString(c.args) << (build ? " (test build) " : " (packaged) ")
          << (o ? std::string() : o.error());
      if (!o) {
        EXPECT_FALSE(o.error().empty());
      }
    }
  }
  // The packaged service names a test switch as what it does not know.
  auto refused = ServiceOptions::parse({"--fail-rum"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown argument '--fail-rum'");

  auto o = ServiceOptions::parse(
      {"--handshake-delay-ms", "7000", "--rum-delay-ms", "6000", "--fail-rum", "--no-listen"},
      &testSwitches());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->handshakeDelayMs, 7000u);
  EXPECT_EQ(o->rumDelayMs, 6000u);
  EXPECT_TRUE(o->failRum);
  EXPECT_FALSE(o->listen);
  EXPECT_TRUE(o->answerHandshake);
  EXPECT_FALSE(o->allowUnsignedHosts);
  EXPECT_FALSE(o->eventsFileCap);
  o = ServiceOptions::parse({"--allow-unsigned-hosts", "--events-file-cap", "65536"},
                            &testSwitches());
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->allowUnsignedHosts);
  EXPECT_EQ(o->eventsFileCap, 65536u);
  EXPECT_TRUE(o->checkSignature);
  o = ServiceOptions::parse({"--no-signature-check", "--max-connections", "4096"}, &testSwitches());
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->checkSignature);
  EXPECT_FALSE(o->allowUnsignedHosts);
  EXPECT_EQ(o->maxConnections, 4096u);
  for (const OptionExtension* build :
       {static_cast<const OptionExtension*>(nullptr), &testSwitches()}) {
    o = ServiceOptions::parse({"--control", "stop", "--pid", "42"}, build);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->control, ControlCommand::Stop);
    EXPECT_EQ(o->targetPid, 42);
    // Nothing of the test switches is on without them.
    EXPECT_TRUE(o->listen);
    EXPECT_TRUE(o->answerHandshake);
    EXPECT_FALSE(o->failRum);
    EXPECT_FALSE(o->allowUnsignedHosts);
  }
}

TEST(ControlChannelTest, CommandsMapToHostActions) {
  EXPECT_EQ(actionFor(ControlCommand::ClearLogs), 50);
  EXPECT_EQ(actionFor(ControlCommand::Stop), 7001);
}

TEST(ControlChannelTest, RequestLinesRoundTripAndJunkIsRefused) {
  for (ControlRequest r : {ControlRequest{ControlCommand::Stop, 42},
                           ControlRequest{ControlCommand::ClearLogs, std::nullopt}}) {
    EXPECT_EQ(parseControlRequest(formatControlRequest(r)), r);
  }
  EXPECT_EQ(formatControlRequest({ControlCommand::ClearLogs, std::nullopt}), "clear-logs all");
  for (const char* junk : {"", "stop", "stop ", "stop  1", "stop 1 2", "stop -1", "stop 0",
                           "stop 1x", "halt all", "stop 99999999999"}) {
    EXPECT_FALSE(parseControlRequest(junk)) << junk;
  }
}

TEST(ControlChannelTest, RoutingPicksOneOrAllHosts) {
  std::vector<std::pair<int, pid_t>> hosts = {{1, 100}, {2, 200}, {3, 300}};
  EXPECT_EQ(selectTargets(hosts, {ControlCommand::Stop, std::nullopt}).size(), 3u);
  auto one = selectTargets(hosts, {ControlCommand::Stop, 200});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, 2);
  EXPECT_TRUE(selectTargets(hosts, {ControlCommand::Stop, 400}).empty());
}

TEST(ControlChannelTest, OnlyRootAndTheServiceUserMayCommand) {
  EXPECT_TRUE(ControlServer::peerAllowed(0, 0));
  EXPECT_TRUE(ControlServer::peerAllowed(0, 995));
  EXPECT_TRUE(ControlServer::peerAllowed(995, 995));
  EXPECT_FALSE(ControlServer::peerAllowed(65534, 0));
  EXPECT_FALSE(ControlServer::peerAllowed(65534, 995));
}

TEST(ControlChannelTest, ServerAnswersOverARealSocket) {
  korv::test::TempDir dir;
  std::string path = controlSocketPath(dir.path() + "/svc");
  std::vector<ControlRequest> seen;
  ControlServer server;
  auto started = server.start(path, [&](const ControlRequest& r) {
    seen.push_back(r);
    return std::vector<ControlOutcome>{{100, ControlOutcome::Kind::Ok, ""},
                                       {200, ControlOutcome::Kind::Failed, "result 0"}};
  });
  ASSERT_TRUE(started) << started.error();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string out;
  EXPECT_EQ(runControlClient(path, {ControlCommand::Stop, 100}, out), 1);  // one host said no
  EXPECT_EQ(out, "100 ok\n200 failed result 0\n1 of 2 hosts said yes\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (ControlRequest{ControlCommand::Stop, 100}));

  // A second server on the same path is refused while the first serves.
  ControlServer second;
  EXPECT_FALSE(
      second.start(path, [](const ControlRequest&) { return std::vector<ControlOutcome>{}; }));
  server.stop();
  EXPECT_EQ(runControlClient(path, {ControlCommand::Stop, std::nullopt}, out), 2);
}

namespace {

// A stand-in browser in `dir`, signed as Chrome by the test PKI's `leaf`
// (nullopt: left unsigned).
std::string fakeBrowser(const std::string& dir, const std::string& name,
                        const std::optional<std::string>& leaf) {
  korv::test::TestPki::get();
  const std::string path = korv::test::copyExecutable(dir, name);
  if (leaf) {
    korv::test::SignOptions sign;
    sign.leaf = *leaf;
    sign.identifier = "com.google.Chrome";
    sign.info = {{"CFBundleIdentifier", "com.google.Chrome"}};
    std::string error;
    EXPECT_TRUE(korv::test::signExecutable(path, sign, &error)) << name << ": " << error;
  }
  return path;
}

// The warnings a watch gave, for a test to wait on.
class Warnings {
 public:
  BrowserCertificateWatch::Sink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  // The first `n` warnings, once there are (empty after 10 s of real time).
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; })) {
      return {};
    }
    return lines_;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The end of the test PKI's "expired" certificate.
constexpr int64_t kExpiredEnd = 1609459200;  // 2021-01-01 00:00:00 UTC
constexpr int64_t kDay = 24 * 60 * 60;

}  // namespace

// The warning by the time it is given at, around the end of the test PKI's
// "expired" certificate (2021-01-01 00:00:00 UTC): from 30 days before it,
// and on after it has passed; nothing for a certificate that ends later,
// nor for a browser without a signature.
TEST(BrowserCertificateWatchTest, WarnsFromThirtyDaysBeforeTheEndAndAfterIt) {
  korv::test::TempDir dir;
  const std::string expired = fakeBrowser(dir.path(), "expired", "expired");
  const std::string longLived = fakeBrowser(dir.path(), "long-lived", "google");
  const std::string unsigned_ = fakeBrowser(dir.path(), "unsigned", std::nullopt);
  constexpr int64_t kEnd = kExpiredEnd;
  struct Case {
    const char* name;
    std::string browser;
    int64_t at;                          // seconds since the epoch
    std::optional<std::string> warning;  // nullopt: none
  } const cases[] = {
      {"31 days before", expired, kEnd - 31 * kDay, std::nullopt},
      {"30 days before to the second", expired, kEnd - 30 * kDay, std::nullopt},
      {"a second later", expired, kEnd - 30 * kDay + 1,
       "expires on 2021-01-01 00:00:00 UTC, 29 days left: "},
      {"a day and a second before", expired, kEnd - kDay - 1, "1 day left"},
      {"a second before", expired, kEnd - 1, "0 days left"},
      {"at the end", expired, kEnd, "expired on 2021-01-01 00:00:00 UTC, 0 days ago: "},
      {"a day after", expired, kEnd + kDay, "1 day ago"},
      {"a year after", expired, kEnd + 365 * kDay, "365 days ago"},
      {"a long-lived certificate", longLived, kEnd, std::nullopt},
      {"no signature", unsigned_, kEnd, std::nullopt},
      {"no browser", dir.path() + "/absent", kEnd, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto look = lookAtCertificate(c.browser, Poco::Timestamp::fromEpochTime(c.at));
    EXPECT_EQ(look.signedBrowser, c.browser == expired || c.browser == longLived);
    ASSERT_EQ(look.warning.has_value(), c.warning.has_value()) << look.warning.value_or("");
    if (!c.warning) continue;
    EXPECT_TRUE(contains(*look.warning, "browser " + expired +
                                            ": its signing certificate \"Developer ID "
                                            "Application: Google LLC (EQHXZ8M8AV)\" (team "
                                            "EQHXZ8M8AV) "))
        << *look.warning;
    EXPECT_TRUE(contains(*look.warning, *c.warning)) << *look.warning;
  }
}

// The look is made at start and then once every 24 hours of the watch's
// clock; a connected host's parent browser is looked at in the next look
// only, and a browser named twice is announced once.
TEST(BrowserCertificateWatchTest, LooksAtStartThenOnceADay) {
  korv::test::TempDir dir;
  const std::string standard = fakeBrowser(dir.path(), "chrome", "expired");
  const std::string parent = fakeBrowser(dir.path(), "parent", "expired");
  // Ten days less an hour before the certificate ends.
  korv::test::ManualClock clock(Poco::Timestamp::fromEpochTime(kExpiredEnd - 10 * kDay + 3600));
  Warnings warnings;
  BrowserCertificateWatch watch({standard}, warnings.sink(), clock);
  watch.start();

  auto lines = warnings.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "browser " + standard + ": ")) << lines[0];
  EXPECT_TRUE(contains(lines[0], ", 9 days left: ")) << lines[0];
  ASSERT_TRUE(clock.waitForWaiters(1));  // the look is over: waiting for the next day

  watch.noteBrowser(parent);
  watch.noteBrowser(standard);
  clock.advance(std::chrono::hours(24));  // 8 days and 23 hours left
  lines = warnings.waitFor(3);
  ASSERT_EQ(lines.size(), 3u) << warnings.all().size();
  ASSERT_TRUE(clock.waitForWaiters(1));
  std::vector<std::string> day2(lines.begin() + 1, lines.end());
  std::sort(day2.begin(), day2.end());
  EXPECT_TRUE(contains(day2[0], "browser " + standard + ": ")) << day2[0];
  EXPECT_TRUE(contains(day2[0], ", 8 days left: ")) << day2[0];
  EXPECT_TRUE(contains(day2[1], "browser " + parent + ": ")) << day2[1];
  EXPECT_TRUE(contains(day2[1], ", 8 days left: ")) << day2[1];
  EXPECT_EQ(warnings.all().size(), 3u);

  clock.advance(std::chrono::hours(24));
  lines = warnings.waitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_TRUE(clock.waitForWaiters(1));
  EXPECT_TRUE(contains(lines[3], "browser " + standard + ": ")) << lines[3];
  EXPECT_TRUE(contains(lines[3], ", 7 days left: ")) << lines[3];
  EXPECT_EQ(warnings.all().size(), 4u);  // the parent was noted for one look only
  watch.stop();
}

// A verified host's frame cap holds the RUM command that carries the
// largest text the policy allows, even when that text travels as UTF-16
// (one non-ASCII character among ASCII ones doubles it), and no more than
// that plus the overhead's room.
TEST(ServiceLimits, TheFrameCapHoldsTheLargestRumCommandThePolicyAllows) {
  for (int32_t kib : {0, 1, 128, 1024}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const size_t cap = maxVerifiedFrameBytes(kib);
    EXPECT_EQ(cap, 2u * 1024u * static_cast<size_t>(kib) + kArchiveOverheadBytes);
    const size_t textBytes = 1024u * static_cast<size_t>(kib);
    for (const std::string& text :
         {std::string(textBytes, 'a'),
          textBytes < 2 ? std::string() : "\xc3\xa9" + std::string(textBytes - 2, 'a')}) {
      auto request = std::make_shared<KRXPCRequest>(
          KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
          fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(text)}});
      auto frame = korv::ipc::encodeEnvelope(korv::ipc::EnvelopeKind::Invocation,
                                             KRAXPCProtocol::kExecuteRequestSelector, 1,
                                             {fnd::Value(fnd::ObjectRef(request))});
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_LE(frame->size(), cap) << text.size() << " bytes of text";
    }
  }
  EXPECT_EQ(maxVerifiedFrameBytes(2097151), korv::ipc::kMaxArchiveSize);
}
