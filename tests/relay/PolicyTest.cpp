// The service's answer and its RUM policy, the failure answer, and the
// caller checks (origin parsing, allow-list).
#include <gtest/gtest.h>

#include <iostream>

#include "relay/RelayFixtures.h"

namespace {

using namespace korv::test;

// Feeds hand-built service answers into the relay's parsing members and checks the allow-list,
// limits and version it holds afterwards, together with the lines it logged. Every fixture test
// gets its own RecordingService and a relay made with both descriptors -1, so no pipe carries
// frames; answers arrive as an argument or, in SendAndProcess, through the service. The log
// capture is one object for the whole process, so it has to be cleared before lines are searched
// or counted. The CallerTest cases do without the fixture and cover origin parsing and the match
// against the list.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines of an earlier test would otherwise satisfy or spoil the checks. Clearing comes before
    // the relay is made, so whatever its creation logs stays in the capture.
    log.clear();
    relay = service->makeRelay(-1, -1);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended the body early, so the log of such a run is still
    // printed.
    if (HasFailure()) std::cerr << "Captured log:\n" << log.dump();
  }
  // Gives parseAllowedExtensions the object it takes. The text must hold a JSON object at its top
  // level; extract throws on an array or a plain value.
  Poco::JSON::Object::Ptr rum(const std::string& json) {
    Poco::JSON::Parser parser;
    return parser.parse(json).extract<Poco::JSON::Object::Ptr>();
  }
  // Has to be owned by a shared_ptr, because makeRelay and connect use shared_from_this, which
  // throws on an object without such an owner.
  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  std::shared_ptr<KLUMONativeService> relay;
  LogCapture& log = LogCapture::instance();
};

// Ends with the opening quote: a row appends the rejected entry, the closing quote and the hint,
// since log.has compares whole lines.
const std::string kInvalidFormat =
    "KRumApp::parseAllowedExtensions, Invalid extension format detected: '";

struct AllowCase {
  const char* name;
  std::string list;
  std::vector<std::string> ids;
  std::vector<std::string> errors;  // ERR lines expected
};

// Entries are split at commas and trimmed, blank ones are dropped without an error, and duplicates
// stay: the second row yields "abc" twice. Every row leaves at least one identifier, so parsing
// succeeds even beside invalid entries. The rows share one relay, so the comparison also shows
// that a parse replaces the previous list instead of adding to it.
TEST_F(PolicyTest, AllowedExtensionsTable) {
  const std::vector<AllowCase> cases = {
      {"trimmed entries", " chrome-extension://abc/ ,chrome-extension://def/", {"abc", "def"}, {}},
      {"trailing comma and duplicates",
       "chrome-extension://abc/,chrome-extension://abc/,\t\n,",
       {"abc", "abc"},
       {}},
      {"further slashes are part of the identifier", "chrome-extension://a/b/", {"a/b"}, {}},
      {"missing trailing slash",
       "chrome-extension://abc,chrome-extension://def/",
       {"def"},
       {kInvalidFormat + "chrome-extension://abc'. Missing trailing slash. Expected format: "
                         "chrome-extension://<id>/"}},
      {"scheme and slash only: skipped silently",
       "chrome-extension:///,chrome-extension://x/",
       {"x"},
       {}},
      {"capital scheme and text before the scheme",
       "CHROME-EXTENSION://abc/, xchrome-extension://abc/ ,chrome-extension://ok/",
       {"ok"},
       {kInvalidFormat + "CHROME-EXTENSION://abc/'. Expected format: chrome-extension://<id>/",
        kInvalidFormat + "xchrome-extension://abc/'. Expected format: chrome-extension://<id>/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Poco::JSON::Object policy;
    // Built through an Object so that the tab and newline of one row are escaped; raw in a JSON
    // string they would be invalid.
    policy.set("rum_allowed_extensions", c.list);
    EXPECT_TRUE(relay->parseAllowedExtensions(rum(compact(policy))));
    EXPECT_EQ(relay->allowedExtensionIDs, c.ids);
    for (const auto& e : c.errors) EXPECT_TRUE(log.has(e, ERR)) << e;
    // Counting all ERR lines catches an unexpected error, above all in the rows that must skip an
    // entry silently.
    int errCount = 0;
    for (const auto& l : log.lines()) errCount += l.severity == ERR ? 1 : 0;
    EXPECT_EQ(errCount, static_cast<int>(c.errors.size()));
  }
}

// A list that is present but has no valid entry is emptied and the whole answer refused, before
// any limit is taken over; an absent key is refused too but leaves the list alone.
TEST_F(PolicyTest, AllInvalidEntriesEmptyTheListAndKeepTheOtherLimits) {
  relay->allowedExtensionIDs = {"old"};
  // These values differ from what the answer would give (1, 1024 and 1), so a limit taken over by
  // mistake would show.
  relay->throttleCnt = 5;
  relay->max_payload_size = 77;
  relay->policy_fetch_interval = 9;
  const std::string answer =
      serviceAnswer(R"({"rum_allowed_extensions":"chrome-extension://abc","rum_throttle_cnt":1,)"
                    R"("max_payload_size":1,"rum_policy_fetch_interval":1})");
  EXPECT_FALSE(relay->parseLumoResponse(answer));
  EXPECT_TRUE(relay->allowedExtensionIDs.empty());
  EXPECT_TRUE(
      log.has("KRumApp::parseAllowedExtensions, No valid extension IDs found after parsing", ERR));
  EXPECT_EQ(relay->throttleCnt, 5u);
  EXPECT_EQ(relay->max_payload_size.load(), 77u);
  EXPECT_EQ(relay->policy_fetch_interval, 9u);
  EXPECT_TRUE(relay->forcePolicyUpdate);

  // Without the key at all the list keeps its content.
  relay->allowedExtensionIDs = {"old"};
  EXPECT_FALSE(relay->parseLumoResponse(serviceAnswer(R"({"rum_throttle_cnt":1})")));
  EXPECT_EQ(relay->allowedExtensionIDs, std::vector<std::string>{"old"});
}

struct LimitCase {
  const char* name;
  // allowingPolicy puts this text right before the closing brace, so it is either empty or starts
  // with a comma.
  std::string extras;  // members after the allow-list
  uint64_t throttle;
  // In bytes, while the policy gives units of 1024: 256 becomes 262144.
  uint64_t maxPayload;
  uint64_t interval;
};

// The size is multiplied as a signed 32-bit number and then widened: 2097152 * 1024 is 2^31, which
// wraps to -2^31 and sign-extends to 0xFFFFFFFF80000000, while 2097151 * 1024 = 2147482624 still
// fits.
TEST_F(PolicyTest, LimitsTable) {
  // Not a multiple of 1024 and not a result of any row, so finding it afterwards means the field
  // was left untouched.
  const uint64_t keep = 4242;
  const std::vector<LimitCase> cases = {
      {"all present",
       R"(,"rum_throttle_cnt":30,"max_payload_size":256,"rum_policy_fetch_interval":45)", 30,
       262144, 45},
      {"absent throttle goes back to 20, the others stay", "", 20, keep, keep},
      {"numeric strings convert", R"(,"rum_throttle_cnt":"7","max_payload_size":"2")", 7, 2048,
       keep},
      {"-1 throttle never refuses", R"(,"rum_throttle_cnt":-1)", UINT64_MAX, keep, keep},
      {"size 0 reports every frame", R"(,"max_payload_size":0)", 20, 0, keep},
      {"size wraps as a signed 32-bit product", R"(,"max_payload_size":2097152)", 20,
       0xFFFFFFFF80000000ull, keep},
      {"largest size that does not wrap", R"(,"max_payload_size":2097151)", 20, 2147482624ull,
       keep},
      {"negative size", R"(,"max_payload_size":-1)", 20, static_cast<uint64_t>(-1024), keep},
      {"interval 0", R"(,"rum_policy_fetch_interval":0)", 20, keep, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking a policy over clears forcePolicyUpdate, so each row starts on a new relay rather than
    // on one that already took version 1.
    auto r = service->makeRelay(-1, -1);
    r->max_payload_size = keep;
    r->policy_fetch_interval = keep;
    // Neither 20 nor a value of any row, so the reset to 20 is told apart from a throttle that was
    // merely kept.
    r->throttleCnt = 99;
    ASSERT_TRUE(r->parseLumoResponse(serviceAnswer(allowingPolicy(c.extras))));
    EXPECT_EQ(r->throttleCnt, c.throttle);
    EXPECT_EQ(r->max_payload_size.load(), c.maxPayload);
    EXPECT_EQ(r->policy_fetch_interval, c.interval);
    EXPECT_FALSE(r->forcePolicyUpdate);
  }
}

// A member that does not convert costs only itself: the answer is still accepted. 99999999999 is a
// valid number but does not fit 32 bits, so it fails like the texts do.
TEST_F(PolicyTest, ConversionFailuresKeepTheField) {
  ASSERT_TRUE(relay->parseLumoResponse(
      serviceAnswer(allowingPolicy(R"(,"rum_throttle_cnt":"many","max_payload_size":"x",)"
                                   R"("rum_policy_fetch_interval":99999999999)"))));
  EXPECT_EQ(relay->throttleCnt, 20u);
  EXPECT_EQ(relay->max_payload_size.load(), KLUMONativeService::kDefaultMaxPayloadSize);
  EXPECT_EQ(relay->policy_fetch_interval, KLUMONativeService::kDefaultPolicyFetchInterval);
  // Only the fixed start is searched for, as the exception's own text follows it.
  EXPECT_EQ(log.countContaining("KRumApp::getThrottleLimit: Exception parsing policy: "), 1);
  EXPECT_EQ(log.countContaining("KRumApp::getMaxPayloadSize: Exception parsing policy: "), 1);
  EXPECT_EQ(log.countContaining("KRumApp::getPolicyFetchInterval: Exception parsing policy: "), 1);
}

TEST_F(PolicyTest, UnchangedVersionIsRelayedWithoutTakingThePolicyOver) {
  // Equals the version of the first answer, which is taken over all the same because an update is
  // still forced.
  relay->cachedExtensionVersion = 3;
  ASSERT_TRUE(relay->parseLumoResponse(serviceAnswer(allowingPolicy(), 3)));  // forced first
  EXPECT_EQ(relay->policyVersion, 3u);
  // Same version but another list and throttle, so "abc" and 20 surviving shows that nothing was
  // copied. The result is still true, as the answer itself can be relayed.
  const std::string same = serviceAnswer(
      R"({"rum_allowed_extensions":"chrome-extension://zzz/","rum_throttle_cnt":1})", 3);
  EXPECT_TRUE(relay->parseLumoResponse(same));
  EXPECT_TRUE(log.has(
      "KRumApp::parseLumoResponse, Rum response is empty, as policy version did not change.", INF));
  EXPECT_EQ(relay->allowedExtensionIDs, std::vector<std::string>{"abc"});
  EXPECT_EQ(relay->throttleCnt, 20u);
  // A new version is taken over.
  EXPECT_TRUE(relay->parseLumoResponse(serviceAnswer(
      R"({"rum_allowed_extensions":"chrome-extension://zzz/","rum_throttle_cnt":1})", 4)));
  EXPECT_EQ(relay->allowedExtensionIDs, std::vector<std::string>{"zzz"});
  EXPECT_EQ(relay->throttleCnt, 1u);
}

// The first three rows each lack one nesting level and have their own message; the others fail
// while being parsed or converted, through bad JSON, an array where an object belongs, or a
// version that is no number.
TEST_F(PolicyTest, UnusableAnswersTable) {
  const std::string pre = "KRumApp::parseLumoResponse, ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"other":1})", pre + "ORQ response doesn't have response body"},
      {R"({"response":"{\"version\":1}"})", pre + "ORQ response doesn't have policy body"},
      {R"({"response":"{\"policy\":\"{}\",\"version\":1}"})",
       pre + "ORQ response doesn't have rum body"},
      {"not json", pre + "Exception parsing policy: "},
      {R"({"response":"[1]"})", pre + "Exception parsing policy: "},
      {R"({"response":"{\"policy\":\"{\\\"rum\\\":\\\"[]\\\"}\"}"})",
       pre + "Exception parsing policy: "},
      {R"({"response":"{\"policy\":\"{}\",\"version\":\"v\"}"})",
       pre + "Exception parsing policy: "},
  };
  for (const auto& [answer, line] : cases) {
    SCOPED_TRACE(answer);
    // Four rows expect the same line start, so a line left from one would satisfy the next.
    log.clear();
    EXPECT_FALSE(relay->parseLumoResponse(answer));
    bool found = false;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    for (const auto& l : log.lines()) found |= l.severity == DBG && l.text.rfind(line, 0) == 0;
    EXPECT_TRUE(found) << line;
  }
}

// serviceAnswer nests each level as JSON text inside a string; here the same levels are plain
// objects and must give the same result.
TEST_F(PolicyTest, LevelsGivenAsObjectsAreTurnedIntoText) {
  const std::string answer =
      R"({"response":{"policy":{"rum":{"rum_allowed_extensions":"chrome-extension://abc/"}},"version":2}})";
  EXPECT_TRUE(relay->parseLumoResponse(answer));
  EXPECT_EQ(relay->allowedExtensionIDs, std::vector<std::string>{"abc"});
  EXPECT_EQ(relay->policyVersion, 2u);
}

// Compared as text, so the key order and the escaping of the inner object count as well.
TEST_F(PolicyTest, FailureAnswerPutsReasonBeforeStatus) {
  std::string response;
  ASSERT_TRUE(relay->createFailureRespForExtension(response));
  EXPECT_EQ(response, R"({"response":"{\"reason\":\"RPC Failed\",\"status\":\"Failure\"}"})");
  EXPECT_TRUE(log.has("KRumApp::createFailureRespForExtension, final response: " + response, DBG));
}

TEST_F(PolicyTest, SendAndProcess) {
  std::string response;
  // Makes the service answer commands with a failure result. The call still returns true, because
  // the failure answer is itself a response for the extension.
  service->reachable = false;
  EXPECT_TRUE(relay->sendRumMsgAndProcessResp("{}", response));
  EXPECT_EQ(response, R"({"response":"{\"reason\":\"RPC Failed\",\"status\":\"Failure\"}"})");

  service->reachable = true;
  service->answer = "{\"garbage\":1}";
  EXPECT_FALSE(relay->sendRumMsgAndProcessResp("{}", response));
  EXPECT_TRUE(log.has("KRumApp::sendRumMsgAndProcessResp, error parsing the lumo response", DBG));

  service->answer = serviceAnswer(allowingPolicy());
  EXPECT_TRUE(relay->sendRumMsgAndProcessResp("{\"m\":1}", response));
  EXPECT_EQ(response, service->answer);  // relayed unchanged
  // The service records a command before it looks at `reachable`, so all three are kept and the
  // last one is this text.
  EXPECT_EQ(service->commandsCopy().back(), "{\"m\":1}");
}

TEST(CallerTest, ParseCallerIdTable) {
  const std::string id32 = "abcdefghijklmnopabcdefghijklmnop";
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"chrome-extension://" + id32 + "/", true, id32},
      {"chrome-extension://" + id32, false, ""},
      {"no scheme here/", false, ""},
      {"ab", false, ""},
      {"chrome-extension:///x", true, ""},
      {"a://first/b://second/", true, "first"},
      {"moz-extension://xyz/more/", true, "xyz"},
  };
  for (const auto& [origin, ok, id] : cases) {
    SCOPED_TRACE(origin);
    // parseCallerID replaces its argument with the identifier, so it gets a copy of the row's
    // text.
    std::string text = origin;
    EXPECT_EQ(KLUMONativeService::parseCallerID(text), ok);
    // For a refused origin the test leaves open what the text holds afterwards.
    if (ok) {
      EXPECT_EQ(text, id);
    }
  }
}

TEST(CallerTest, SetCallerIdAndTheAllowList) {
  LogCapture& log = LogCapture::instance();
  log.clear();
  auto relay = std::make_shared<RecordingService>()->makeRelay();
  relay->setCallerId("chrome-extension");
  EXPECT_FALSE(relay->callerId.has_value());
  EXPECT_TRUE(log.has("KRumApp::setCallerID, uanble to parse the caller extensionID", DBG));
  EXPECT_FALSE(relay->isAllowedExtensionID());  // no caller, empty list
  // Set by hand, since parseAllowedExtensions skips an entry with an empty identifier.
  relay->allowedExtensionIDs = {""};
  EXPECT_TRUE(relay->isAllowedExtensionID()) << "an unset caller compares as empty";

  relay->setCallerId("chrome-extension://abc/");
  EXPECT_EQ(relay->callerId, std::optional<std::string>("abc"));
  EXPECT_TRUE(log.has("KRumApp::setCallerID, currentExtensionID: abc", DBG));
  // The match is on the whole identifier and respects case: "ABC" differs in case, and "abcd"
  // merely begins with "abc".
  relay->allowedExtensionIDs = {"ABC", "abcd"};
  EXPECT_FALSE(relay->isAllowedExtensionID());
  EXPECT_TRUE(log.has(
      "KRumApp::isAllowedExtensionID: Caller ID 'abc' did not match any allowed extension IDs",
      DBG));
  // The match stands second, so the search must go past the first entry.
  relay->allowedExtensionIDs = {"x", "abc"};
  EXPECT_TRUE(relay->isAllowedExtensionID());
}

}  // namespace
