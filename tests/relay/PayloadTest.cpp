// Extension payload validation: every refusal, the version bookkeeping, the
// rewrite for the service and numbers the JSON library cannot carry.
#include <gtest/gtest.h>

#include <iostream>

#include "relay/RelayFixtures.h"

namespace {

using namespace relaytest;

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override { log.clear(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "Captured log:\n" << log.dump();
  }
  std::shared_ptr<KLUMONativeService> fresh() {
    return KLUMONativeService::create(-1, -1, std::make_shared<FakeLink>());
  }
  LogCapture& log = LogCapture::instance();
};

const std::string kPrefix = "KRumApp::validateAndParseExtensionPayload, ";
const std::string kInvalidJson = kPrefix + "Invalid JSON format for extension payload: '";

struct RefusalCase {
  const char* name;
  std::string message;
  std::string line;  // the refusal line, or its start for the JSON-format path
  int severity;
};

TEST_F(PayloadTest, EveryRefusalLogsItsLineAndLeavesTheMessageUnchanged) {
  const std::string upl = R"("cmd":"upload")";
  const std::vector<RefusalCase> cases = {
      {"not JSON", "{\"text\":", kInvalidJson, ERR},
      {"JSON null", "null", kInvalidJson, ERR},
      {"an array", "[1,2]", kInvalidJson, ERR},
      {"no text", R"({"a":1})",
       kPrefix + "Extension payload 'text' field is missing or not a string", ERR},
      {"text as object", R"({"text":{"cmd":"upload"}})",
       kPrefix + "Extension payload 'text' field is missing or not a string", ERR},
      {"malformed JSON in text", extensionMessage("{\"cmd\":"), kInvalidJson, ERR},
      {"text holds an array", extensionMessage("[]"), kInvalidJson, ERR},
      {"no cmd", extensionMessage(R"({"version":1})"),
       kPrefix + "Extension payload 'cmd' field is missing or not a string.", ERR},
      {"cmd not a string", extensionMessage(R"({"cmd":7})"),
       kPrefix + "Extension payload 'cmd' field is missing or not a string.", ERR},
      {"policyfetch with rum", extensionMessage(R"({"cmd":"policyfetch","rum":{}})"),
       kPrefix + "Extension payload for 'policyfetch' has a 'rum' field. Dropping message.", WAR},
      {"upload without rum", extensionMessage("{" + upl + "}"),
       kPrefix + "Extension payload asking for upload without rum payload field", ERR},
      {"upload with rum text", extensionMessage("{" + upl + R"(,"rum":"abc"})"),
       kPrefix + "Failed to extract rum object from payload.", ERR},
      {"unknown command", extensionMessage(R"({"cmd":"Upload","rum":{}})"),
       kPrefix + "Extension payload 'cmd' is not a valid command: Upload. Dropping message.", WAR},
      {"version not numeric", extensionMessage(R"({"cmd":"policyfetch","version":"x"})"),
       kInvalidJson, ERR},
      {"version beyond 32 bits", extensionMessage(R"({"cmd":"policyfetch","version":2147483648})"),
       kInvalidJson, ERR},
      // Numbers the library would change on the way to the service.
      {"integer just above 2^64-1",
       R"({"n":18446744073709551616,)" + extensionMessage(R"({"cmd":"policyfetch"})").substr(1),
       kInvalidJson, ERR},
      {"integer below -2^63 inside rum",
       extensionMessage("{" + upl + R"(,"rum":{"n":[-9223372036854775809]}})"), kInvalidJson, ERR},
      {"twenty-digit integer in rum",
       extensionMessage("{" + upl + R"(,"rum":{"n":99999999999999999999}})"), kInvalidJson, ERR},
      {"real that overflows", extensionMessage("{" + upl + R"(,"rum":{"n":1e400}})"), kInvalidJson,
       ERR},
      {"real that underflows to zero", extensionMessage("{" + upl + R"(,"rum":{"n":4.9e-325}})"),
       kInvalidJson, ERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto relay = fresh();
    std::string message = c.message;
    std::string command;
    EXPECT_FALSE(relay->validateAndParseExtensionPayload(message, command));
    EXPECT_EQ(message, c.message);
    bool found = false;
    for (const auto& l : log.lines()) {
      if (l.severity == c.severity && l.text.rfind(c.line, 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << c.line;
    EXPECT_FALSE(log.has(kPrefix + "Extension payload validation is successful."));
  }
}

TEST_F(PayloadTest, BoundaryNumbersAndOtherMembersPassUnchanged) {
  const std::string request =
      R"({"cmd":"upload","rum":{"max":18446744073709551615,"min":-9223372036854775808,)"
      R"("r":[1.5,-0.25,2.5e-300,1e308,0e-999],"s":"\u00e9 \"q\" 18446744073709551616",)"
      R"("u":"https://example.test/p?a=1&b=2"},"x":null})";
  // {"text":<request>,"b":[...],"a":{...}}: other members after "text".
  std::string message = extensionMessage(request);
  message.pop_back();
  message += R"(,"b":[true,false],"a":{"k":18446744073709551615}})";
  std::string command;
  auto relay = fresh();
  ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command)) << message;
  EXPECT_EQ(command, "upload");
  // Members in ascending key order at both levels, compact.
  EXPECT_EQ(message.rfind(R"({"a":{"k":18446744073709551615},"b":[true,false],"text":")", 0), 0u)
      << message;
  Poco::JSON::Parser parser;
  auto outer = parser.parse(message).extract<Poco::JSON::Object::Ptr>();
  const std::string text = outer->getValue<std::string>("text");
  EXPECT_NE(text.find(R"("max":18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min":-9223372036854775808)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"s\":\"\xC3\xA9 \\\"q\\\" 18446744073709551616\""), std::string::npos)
      << text;
  EXPECT_EQ(text.rfind(R"({"cmd":"upload","rum":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("x":null)"), std::string::npos) << text;
}

TEST_F(PayloadTest, MemberOrderOfTheRewrite) {
  auto relay = fresh();
  std::string message = R"({"text":"{\"version\":0,\"cmd\":\"policyfetch\",\"a\":1}","a":"z"})";
  std::string command;
  ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command));
  EXPECT_EQ(message, R"({"a":"z","text":"{\"a\":1,\"cmd\":\"policyfetch\",\"version\":0}"})");
  EXPECT_EQ(command, "policyfetch");
  EXPECT_TRUE(log.has(kPrefix + "Extension payload validation is successful.", INF));
}

// One step of the version table: the request's version (nullopt: absent,
// text: a numeric string), then the version the service receives and the
// state afterwards.
struct VersionStep {
  std::string versionJson;  // "" for no member
  std::string sentVersion;  // "" when the request carries none
  uint64_t cached;
  bool firstCall;
};

std::string sentVersionOf(const std::string& rewritten) {
  Poco::JSON::Parser p1, p2;
  auto outer = p1.parse(rewritten).extract<Poco::JSON::Object::Ptr>();
  auto request = p2.parse(outer->getValue<std::string>("text")).extract<Poco::JSON::Object::Ptr>();
  return request->has("version") ? request->get("version").toString() : "";
}

TEST_F(PayloadTest, VersionStateTable) {
  const std::vector<std::pair<const char*, std::vector<VersionStep>>> sequences = {
      {"first versioned request asks for the full policy, then versions pass",
       {{"7", "0", 7, false},
        {"7", "7", 7, false},
        {"8", "8", 8, false},
        {"0", "0", 0, false},
        {"5", "5", 5, false}}},
      {"version 0 first clears the first-call flag", {{"0", "0", 0, false}, {"9", "9", 9, false}}},
      {"no version changes nothing", {{"", "", 0, true}, {"3", "0", 3, false}}},
      {"numeric string converts", {{"\"12\"", "0", 12, false}, {"\"13\"", "13", 13, false}}},
      {"negative version is kept sign-extended", {{"-1", "0", UINT64_MAX, false}}},
  };
  for (const auto& [name, steps] : sequences) {
    SCOPED_TRACE(name);
    auto relay = fresh();
    for (const auto& step : steps) {
      std::string request = R"({"cmd":"policyfetch")";
      if (!step.versionJson.empty()) request += R"(,"version":)" + step.versionJson;
      request += "}";
      std::string message = extensionMessage(request);
      std::string command;
      ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command)) << request;
      EXPECT_EQ(sentVersionOf(message), step.sentVersion) << request;
      EXPECT_EQ(relay->cachedExtensionVersion, step.cached) << request;
      EXPECT_EQ(relay->getExtensionVersion(), step.cached);
      EXPECT_EQ(relay->isNativeAppFirstCall, step.firstCall) << request;
    }
  }
}

TEST_F(PayloadTest, VersionIsRecordedEvenWhenTheCommandIsRefused) {
  auto relay = fresh();
  std::string message = extensionMessage(R"({"cmd":"Upload","version":4})");
  std::string command;
  EXPECT_FALSE(relay->validateAndParseExtensionPayload(message, command));
  EXPECT_EQ(command, "Upload");
  EXPECT_EQ(relay->cachedExtensionVersion, 4u);
  EXPECT_FALSE(relay->isNativeAppFirstCall);

  message = extensionMessage(R"({"cmd":"policyfetch","version":6})");
  ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command));
  EXPECT_TRUE(log.has(
      "KRumApp::setExtensionVersion, Native App extension version is not zero, updating to 6",
      INF));
}

TEST_F(PayloadTest, AbsurdNestingIsRefused) {
  auto relay = fresh();
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  std::string message = extensionMessage(R"({"cmd":"upload","rum":{"d":)" + deep + "}}");
  std::string command;
  EXPECT_FALSE(relay->validateAndParseExtensionPayload(message, command));
  EXPECT_EQ(log.countContaining(kInvalidJson), 1);
}

}  // namespace
