// Extension payload validation: every refusal, the version bookkeeping, the
// rewrite for the service and numbers the JSON library cannot carry.
#include <gtest/gtest.h>

#include <iostream>

#include "relay/RelayFixtures.h"

namespace {

using namespace korv::test;

// Fixture shared by the tests below. The log capture is one process-wide object, so its content
// outlives a single test, while relays are built per test, table row or sequence, because a relay
// remembers the extension version and whether it has seen a versioned request. A test that reuses
// a relay does so to observe that memory.
class PayloadTest : public ::testing::Test {
 protected:
  // The capture still holds what earlier tests logged. Without this, a search for a line or a
  // count of lines could be satisfied by another test's output.
  void SetUp() override { log.clear(); }
  // Prints the capture when an assertion of the running test has failed. The table tests clear the
  // log at the start of each row, so after a failed EXPECT in an early row the dump holds the
  // lines of the last row run. To see the log of one row, run that row alone.
  void TearDown() override {
    if (HasFailure()) std::cerr << "Captured log:\n" << log.dump();
  }
  // Builds a relay in its initial state: cached version 0 and the first-call flag set, as the "no
  // version changes nothing" sequence further down shows. The test keeps just the relay; its own
  // pointer to the recording service is a temporary that ends with this statement.
  std::shared_ptr<KLUMONativeService> fresh() {
    return std::make_shared<RecordingService>()->makeRelay();
  }
  // A reference to the shared instance, not a copy, so clearing through it empties the same
  // capture the assertions read.
  LogCapture& log = LogCapture::instance();
};

// Ends in a comma and a space. The entry line "KRumApp::validateAndParseExtensionPayload In with
// rumMessage" has no comma after the method name, so it does not start with this prefix and cannot
// be mistaken for a decision line.
const std::string kPrefix = "KRumApp::validateAndParseExtensionPayload, ";
// Stops after the opening quote, where the exception text begins, so it serves as the start of a
// line and not as a whole one. It is built from kPrefix during static initialization, which runs
// in definition order within one source file, so it has to stay below kPrefix.
const std::string kInvalidJson = kPrefix + "Invalid JSON format for extension payload: '";

// One row of the refusal table. It checks which line is logged and how severe it is; the exact
// exception text behind the JSON-format line is pinned by the Decision table instead.
struct RefusalCase {
  // Shown through SCOPED_TRACE when an assertion of the row fails, which is what identifies the
  // row in a loop.
  const char* name;
  // The complete outer message as handed to the relay. Rows that test the inner request wrap it
  // with extensionMessage, which puts it as an escaped string under "text".
  std::string message;
  std::string line;  // the refusal line, or its start for the JSON-format path
  // Has to match on the same log line as the text. In this table ERR goes with malformed or
  // incomplete input, and WAR with well-formed requests that are dropped: an unknown command, or a
  // policyfetch carrying "rum".
  int severity;
};

// Runs each refused message through a new relay and checks three things: the call returns false,
// the message keeps its bytes, and the expected line appears at the expected severity. The message
// is passed by reference and rewritten on success, so a refusal that had already begun the rewrite
// would show up as a changed string.
TEST_F(PayloadTest, EveryRefusalLogsItsLineAndLeavesTheMessageUnchanged) {
  // The bare member "cmd":"upload" without braces, so that rows can close the object right after
  // it or append a "rum" member of their choice first.
  const std::string upl = R"("cmd":"upload")";
  // The numeric rows sit just past a limit: 2147483648 is one above the largest signed 32-bit
  // value, 18446744073709551616 is 2^64, and -9223372036854775809 is one below -2^63. In the 2^64
  // row, substr(1) drops the opening brace of the wrapped message so that "n" can be placed in
  // front of "text" in the same outer object.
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
  // Rows are independent of each other: each gets an empty log and its own relay, so they can be
  // reordered, added or removed freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many rows expect the same JSON-format line. If the log were kept, a row that logged nothing
    // would still pass on the line left by the row before it.
    log.clear();
    // Versioned rows change the relay's cached version and first-call flag, so a shared relay
    // would make a row's starting state depend on its position in the table.
    auto relay = fresh();
    // A working copy, because the call may modify its argument. The row's own string stays as the
    // reference for the comparison below.
    std::string message = c.message;
    std::string command;
    EXPECT_FALSE(relay->validateAndParseExtensionPayload(message, command));
    // A refused message has to come back byte for byte, whitespace and member order included, not
    // merely as equivalent JSON.
    EXPECT_EQ(message, c.message);
    bool found = false;
    // Searches all captured lines, so the refusal need not be the last one. rfind with position 0
    // can match only at the start, which makes it a starts-with test; that is needed because
    // kInvalidJson is followed by a varying exception text. For the complete messages it also
    // accepts extra text at the end.
    for (const auto& l : log.lines()) {
      if (l.severity == c.severity && l.text.rfind(c.line, 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << c.line;
    // Excludes a path that logs the refusal and then carries on to report success.
    EXPECT_FALSE(log.has(kPrefix + "Extension payload validation is successful."));
  }
}

// What the check decides for each message, byte for byte: the rewrite
// (members in ascending key order, compact, the library's escapes and
// number forms), or the refusal with its exact line. The library's own
// messages (syntax, conversion, depth) are part of the log line.
struct Decision {
  // Printed by SCOPED_TRACE to identify the failing row.
  const char* name;
  // A std::string rather than a C string because two rows contain a raw NUL byte, which would end
  // a C string early. Those rows append the byte with std::string(1, '\0') for the same reason.
  std::string message;
  // One column encodes three outcomes, so replacing "" by nullptr turns an accepted row into a
  // refused one. Being a C string it cannot hold a raw NUL byte; the row with an escaped NUL in a
  // value uses "" and so compares against the message itself.
  const char* rewritten;  // nullptr: refused; "": accepted and already compact
  int severity;           // of the last line the check logs
  // Compared in full, including the exception text that Poco supplies. A library update that
  // rewords an exception therefore fails rows here even if the same messages are still refused.
  std::string last;       // that line after "KRumApp::validateAndParseExtensionPayload, "
};

// Returns depth copies of open, then inner, then depth copies of close: nested(2, "[", "", "]")
// gives [[]], and depth 0 gives inner alone. The enclosing object counts as a level too. With 127
// arrays under "rum" the request has 128 levels and still parses, to be refused because "rum" is
// no object; with 128 arrays it has 129 and fails with "Maximum depth exceeded". The text is a
// string parsed on its own, so the outer message does not add to its depth.
std::string nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Pins the complete result of each decision: return value, resulting message, and the first and
// last log lines. The refusal test above accepts a matching start of a line anywhere in the log;
// this one demands equality.
TEST_F(PayloadTest, DecisionsAndRewritesByteForByte) {
  // Each row meets a relay that has seen no versioned request, so accepted rows with a version
  // expect 0 in the rewrite whatever they sent: 7, 7.9, true and " 3" all become 0. Numbers are
  // written in the library's own form, so 1e2 becomes 100 and -0 becomes 0. One row records a
  // value that changes: -9007199254740993, which is -(2^53+1), comes out as -9007199254740992,
  // while the positive counterpart keeps its last digit.
  const std::vector<Decision> cases = {
      {"policyfetch first call rewrites the version",
       extensionMessage(R"({"cmd":"policyfetch","version":7})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"whitespace everywhere",
       " \t\r\n{ \"b\" : [ 1 , { \"z\" : null , \"a\" : true } ] ,\n \"text\" : \"{ \\\"rum\\\" : "
       "{ \\\"y\\\" : [ ] , \\\"x\\\" : { } } , \\\"cmd\\\" : \\\"upload\\\" }\" } \n",
       R"({"b":[1,{"a":true,"z":null}],"text":"{\"cmd\":\"upload\",\"rum\":{\"x\":{},\"y\":[]}}"})",
       INF, R"(Extension payload validation is successful.)"},
      {"nested members sorted at every depth",
       extensionMessage(
           R"({"rum":{"b":{"d":1,"c":[{"f":2,"e":3}]},"a":[[{"h":0,"g":[]}]]},"cmd":"upload"})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"a\":[[{\"g\":[],\"h\":0}]],\"b\":{\"c\":[{\"e\":3,\"f\":2}],\"d\":1}}}"})",
       INF, R"(Extension payload validation is successful.)"},
      {"escapes of the outer text",
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"s\":\"a\\/b\\n\\t\\b\\f\\r\\\\ \\\"\\u0001\\u001f\\u007f\\u00e9\\u20ac\\ud83d\\ude00\"}}"})",
       "{\"text\":\"{\\\"cmd\\\":\\\"upload\\\",\\\"rum\\\":{\\\"s\\\":\\\"a/"
       "b\\\\n\\\\t\\\\b\\\\f\\\\r\\\\\\\\ "
       "\\\\\\\"\\\\u0001\\\\u001F\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\\"}}\"}",
       INF, R"(Extension payload validation is successful.)"},
      {"escapes in the outer text itself",
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"s\":\"\u00e9\u20ac\ud83d\ude00\/\"}}","o":"\/\b\f\n\r\t\u0001\u007f\u0080\u00ff"})",
       "{\"o\":\"/"
       "\\b\\f\\n\\r\\t\\u0001\x7F\xC2\x80\xC3\xBF\",\"text\":\"{\\\"cmd\\\":\\\"upload\\\","
       "\\\"rum\\\":{\\\"s\\\":\\\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\\\"}}\"}",
       INF, R"(Extension payload validation is successful.)"},
      {"raw utf-8 in strings",
       "{\"o\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"text\":\"{\\\"cmd\\\":\\\"upload\\\","
       "\\\"rum\\\":{\\\"\xC3\xA9\\\":\\\"\xF0\x9F\x98\x80\\\"}}\"}",
       "", INF, R"(Extension payload validation is successful.)"},
      {"invalid utf-8 byte in a string",
       "{\"o\":\"a\xFF"
       "b\",\"text\":\"{\\\"cmd\\\":\\\"policyfetch\\\"}\"}",
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unterminated string literal')"},
      {"invalid utf-8 byte in the text",
       "{\"text\":\"{\\\"cmd\\\":\\\"upload\\\",\\\"rum\\\":{\\\"s\\\":\\\"\xC3(\\\"}}\"}", nullptr,
       ERR, R"(Invalid JSON format for extension payload: 'JSON Exception: invalid UTF-8 text')"},
      {"lone high surrogate", extensionMessage(R"({"cmd":"upload","rum":{"s":"\ud800x"}})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: invalid continuation for surrogate pair 'x', expected '\'')"},
      {"lone low surrogate", extensionMessage(R"({"cmd":"upload","rum":{"s":"\udc00"}})"), nullptr,
       ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: dangling surrogate \udc00')"},
      {"escaped null byte", extensionMessage(R"({"cmd":"upload","rum":{"s":"a\u0000b"}})"), "", INF,
       R"(Extension payload validation is successful.)"},
      // The library cuts an object key at an escaped NUL, the compact writer
      // does not: {"cmd":"a","cmd\u0000":"b"} would be one command to the
      // relay and another to a reader of the rewrite. Such keys are refused,
      // at every level; a NUL in a value stays allowed.
      {"key cut by an escaped null byte, request",
       extensionMessage(R"({"cmd":"upload","cmd\u0000":"policyfetch","rum":{}})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: refused by the relay's JSON check')"},
      {"key cut by an escaped null byte, message",
       R"({"text":"{\"cmd\":\"policyfetch\"}","text\u0000":5})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: refused by the relay's JSON check')"},
      {"key of an escaped null byte alone, in rum",
       extensionMessage(R"({"cmd":"upload","rum":{"\u0000":1}})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: refused by the relay's JSON check')"},
      {"key with an escaped null byte inside, nested in rum",
       extensionMessage(R"({"cmd":"upload","rum":{"a":[{"x\u0000y":1}]}})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: refused by the relay's JSON check')"},
      {"raw control character in a string",
       extensionMessage("{\"cmd\":\"upload\",\"rum\":{\"s\":\"a\x01"
                        "b\"}}"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unescaped control character in string')"},
      {"raw tab in a string", extensionMessage("{\"cmd\":\"upload\",\"rum\":{\"s\":\"a\tb\"}}"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unescaped control character in string')"},
      {"invalid escape", extensionMessage(R"({"cmd":"upload","rum":{"s":"\x41"}})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: invalid escaped byte 'x'')"},
      {"short unicode escape", extensionMessage(R"({"cmd":"upload","rum":{"s":"\u12"}})"), nullptr,
       ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: invalid escape Unicode byte '"'')"},
      {"uppercase unicode escape",
       extensionMessage(R"({"cmd":"upload","rum":{"s":"\u00C9\u00c9"}})"),
       "{\"text\":\"{\\\"cmd\\\":\\\"upload\\\",\\\"rum\\\":{\\\"s\\\":\\\"\xC3\x89\xC3\x89\\\"}}"
       "\"}",
       INF, R"(Extension payload validation is successful.)"},
      {"keys with escapes and the empty key",
       extensionMessage(R"({"cmd":"upload","rum":{"":1,"a\"b":2,"\u00e9":3,"A":4,"a":5,"_":6}})"),
       "{\"text\":\"{\\\"cmd\\\":\\\"upload\\\",\\\"rum\\\":{\\\"\\\":1,\\\"A\\\":4,\\\"_\\\":6,"
       "\\\"a\\\":5,\\\"a\\\\\\\"b\\\":2,\\\"\xC3\xA9\\\":3}}\"}",
       INF, R"(Extension payload validation is successful.)"},
      {"duplicate outer text, last is a string", R"({"text":1,"text":"{\"cmd\":\"policyfetch\"}"})",
       R"({"text":"{\"cmd\":\"policyfetch\"}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"duplicate outer text, last is an object",
       R"({"text":"{\"cmd\":\"policyfetch\"}","text":{}})", nullptr, ERR,
       R"(Extension payload 'text' field is missing or not a string)"},
      {"duplicate cmd, last wins", extensionMessage(R"({"cmd":"upload","cmd":"policyfetch"})"),
       R"({"text":"{\"cmd\":\"policyfetch\"}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"duplicate cmd, last is a number", extensionMessage(R"({"cmd":"policyfetch","cmd":1})"),
       nullptr, ERR, R"(Extension payload 'cmd' field is missing or not a string.)"},
      {"duplicate rum, last is a string",
       extensionMessage(R"({"cmd":"upload","rum":{},"rum":"x"})"), nullptr, ERR,
       R"(Failed to extract rum object from payload.)"},
      {"duplicate rum, last is an object",
       extensionMessage(R"({"cmd":"upload","rum":"x","rum":{"a":1}})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"a\":1}}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"duplicate version, last wins",
       extensionMessage(R"({"cmd":"policyfetch","version":"x","version":3})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"duplicate nested keys",
       extensionMessage(
           R"({"cmd":"upload","rum":{"a":{"x":1},"a":[2],"b":1,"b":{"y":{"z":1,"z":2}}}})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"a\":[2],\"b\":{\"y\":{\"z\":2}}}}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"outer members of every type",
       R"({"z":{"b":[],"a":{}},"n":null,"t":true,"f":false,"i":-12,"d":0.5,"s":"s","text":"{\"cmd\":\"policyfetch\"}"})",
       R"({"d":0.5,"f":false,"i":-12,"n":null,"s":"s","t":true,"text":"{\"cmd\":\"policyfetch\"}","z":{"a":{},"b":[]}})",
       INF, R"(Extension payload validation is successful.)"},
      {"integers",
       extensionMessage(
           R"({"cmd":"upload","rum":{"a":[0,-0,7,-7,2147483647,2147483648,-2147483648,-2147483649,4294967295,4294967296,9223372036854775807,9223372036854775808,-9223372036854775808,18446744073709551615]}})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"a\":[0,0,7,-7,2147483647,2147483648,-2147483648,-2147483649,4294967295,4294967296,9223372036854775807,9223372036854775808,-9223372036854775808,18446744073709551615]}}"})",
       INF, R"(Extension payload validation is successful.)"},
      {"reals",
       extensionMessage(
           R"({"cmd":"upload","rum":{"a":[0.0,-0.0,1.0,1e2,1E+2,1e-2,1.5e-3,0.1,0.30000000000000004,123456789.123456789,1e21,1e308,2.5e-300,1e-310,5e-324,-1.25,100.0,1234567.0,12345678901234567890.0,0e-999,1.7976931348623157e308]}})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"a\":[0,0,1,100,100,0.01,0.0015,0.1,0.30000000000000004,123456789.12345679,1e+21,1e+308,2.5e-300,1e-310,5e-324,-1.25,100,1234567,1.2345678901234567e+19,0,1.7976931348623157e+308]}}"})",
       INF, R"(Extension payload validation is successful.)"},
      {"outer reals and integers",
       R"({"a":[1.5,1e300,-3,18446744073709551615,0.1],"text":"{\"cmd\":\"policyfetch\"}"})",
       R"({"a":[1.5,1e+300,-3,18446744073709551615,0.1],"text":"{\"cmd\":\"policyfetch\"}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"number syntax: leading zero", extensionMessage(R"({"cmd":"upload","rum":{"a":01}})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected ',' or '}' after member value')"},
      {"number syntax: trailing dot", extensionMessage(R"({"cmd":"upload","rum":{"a":1.}})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected digit instead of byte '}'')"},
      {"number syntax: leading dot", extensionMessage(R"({"cmd":"upload","rum":{"a":.5}})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '.' in value')"},
      {"number syntax: plus sign", extensionMessage(R"({"cmd":"upload","rum":{"a":+1}})"), nullptr,
       ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '+' in value')"},
      {"number syntax: bare exponent", extensionMessage(R"({"cmd":"upload","rum":{"a":1e}})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '}' in number')"},
      {"number syntax: lone minus", extensionMessage(R"({"cmd":"upload","rum":{"a":-}})"), nullptr,
       ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '}' in number')"},
      {"NaN", extensionMessage(R"({"cmd":"upload","rum":{"a":NaN}})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte 'N' in value')"},
      {"Infinity", extensionMessage(R"({"cmd":"upload","rum":{"a":Infinity}})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte 'I' in value')"},
      {"number overflowing the outer level",
       R"({"n":-9223372036854775809,"text":"{\"cmd\":\"policyfetch\"}"})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Bad data format: number cannot be relayed exactly: -9223372036854775809')"},
      {"negative integer the library reads as the nearest double",
       extensionMessage(R"({"cmd":"upload","rum":{"n":[-9007199254740993,9007199254740993]}})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{\"n\":[-9007199254740992,9007199254740993]}}"})",
       INF, "Extension payload validation is successful."},
      {"integer the library cannot convert",
       extensionMessage(R"({"cmd":"upload","rum":{"n":99999999999999999999}})"), nullptr, ERR,
       "Invalid JSON format for extension payload: 'Syntax error: Not a valid unsigned integer: "
       "99999999999999999999'"},
      {"real the library cannot convert, before a later syntax error",
       extensionMessage(R"({"cmd":"upload","rum":{"n":-1e400,}})"), nullptr, ERR,
       "Invalid JSON format for extension payload: 'Syntax error: Not a valid floating-point "
       "number: -1e400'"},
      {"syntax error before a number the library cannot convert",
       extensionMessage(R"({"cmd":"upload","rum":{"m":tru,"n":-1e400}})"), nullptr, ERR,
       "Invalid JSON format for extension payload: 'JSON Exception: expected 'e' instead of byte "
       "',''"},
      {"integer the library wraps",
       extensionMessage(R"({"cmd":"upload","rum":[18446744073709551616]})"), nullptr, ERR,
       "Invalid JSON format for extension payload: 'Bad data format: number cannot be relayed "
       "exactly: 18446744073709551616'"},
      {"message a number the library cannot convert", "1e400", nullptr, ERR,
       "Invalid JSON format for extension payload: 'Syntax error: Not a valid floating-point "
       "number: 1e400'"},
      {"number after a byte 0xFF",
       R"({"text":"{\"cmd\":\"policyfetch\"}"})"
       "\xFF"
       "1e400",
       nullptr, ERR,
       "Invalid JSON format for extension payload: 'Bad data format: number cannot be relayed "
       "exactly: 1e400'"},
      {"garbage after a byte 0xFF",
       R"({"text":"{\"cmd\":\"policyfetch\"}"})"
       "\xFF"
       "x]",
       R"({"text":"{\"cmd\":\"policyfetch\"}"})", INF,
       "Extension payload validation is successful."},
      {"version as a real", extensionMessage(R"({"cmd":"policyfetch","version":7.9})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"version as a negative real", extensionMessage(R"({"cmd":"policyfetch","version":-2.5})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"version as true", extensionMessage(R"({"cmd":"policyfetch","version":true})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"version as null", extensionMessage(R"({"cmd":"policyfetch","version":null})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Invalid access: Can not convert empty value.')"},
      {"version as an object", extensionMessage(R"({"cmd":"policyfetch","version":{}})"), nullptr,
       ERR, R"(Invalid JSON format for extension payload: 'Bad cast exception')"},
      {"version as an array", extensionMessage(R"({"cmd":"policyfetch","version":[1]})"), nullptr,
       ERR, R"(Invalid JSON format for extension payload: 'Bad cast exception')"},
      {"version as an empty string", extensionMessage(R"({"cmd":"policyfetch","version":""})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Syntax error: Not a valid integer')"},
      {"version as a padded string", extensionMessage(R"({"cmd":"policyfetch","version":" 3"})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"version as a real string", extensionMessage(R"({"cmd":"policyfetch","version":"3.5"})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Syntax error: Not a valid integer: 3.5')"},
      {"version as a large unsigned",
       extensionMessage(R"({"cmd":"policyfetch","version":4294967295})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Out of range: Value too large.')"},
      {"version below 32 bits", extensionMessage(R"({"cmd":"policyfetch","version":-2147483649})"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Out of range: Value too small.')"},
      {"version at the 32-bit minimum",
       extensionMessage(R"({"cmd":"policyfetch","version":-2147483648})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"version 0", extensionMessage(R"({"version":0,"cmd":"policyfetch"})"),
       R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"cmd as null", extensionMessage(R"({"cmd":null})"), nullptr, ERR,
       R"(Extension payload 'cmd' field is missing or not a string.)"},
      {"cmd as an object", extensionMessage(R"({"cmd":{}})"), nullptr, ERR,
       R"(Extension payload 'cmd' field is missing or not a string.)"},
      {"cmd with escapes", extensionMessage(R"({"cmd":"up\u006coad","rum":{}})"),
       R"({"text":"{\"cmd\":\"upload\",\"rum\":{}}"})", INF,
       R"(Extension payload validation is successful.)"},
      {"cmd empty", extensionMessage(R"({"cmd":""})"), nullptr, WAR,
       R"(Extension payload 'cmd' is not a valid command: . Dropping message.)"},
      {"upload with rum array", extensionMessage(R"({"cmd":"upload","rum":[]})"), nullptr, ERR,
       R"(Failed to extract rum object from payload.)"},
      {"upload with rum null", extensionMessage(R"({"cmd":"upload","rum":null})"), nullptr, ERR,
       R"(Failed to extract rum object from payload.)"},
      {"policyfetch with rum null", extensionMessage(R"({"cmd":"policyfetch","rum":null})"),
       nullptr, WAR, R"(Extension payload for 'policyfetch' has a 'rum' field. Dropping message.)"},
      {"text holds a string", extensionMessage(R"("abc")"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text holds a number", extensionMessage("12"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text holds null", extensionMessage("null"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text holds true", extensionMessage("true"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text holds a real", extensionMessage("1.5"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text holds a huge integer", extensionMessage("18446744073709551615"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text holds a negative integer", extensionMessage("-5"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"text empty", extensionMessage(""), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected end of text')"},
      {"text blank", extensionMessage("  "), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected end of text')"},
      {"text with trailing garbage", extensionMessage(R"({"cmd":"policyfetch"}x)"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Excess characters found after JSON end.')"},
      {"text with a second value", extensionMessage(R"({"cmd":"policyfetch"} {})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Excess characters found after JSON end.')"},
      {"text with a comment", extensionMessage(R"({"cmd":"policyfetch"/*c*/})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected ',' or '}' after member value')"},
      {"text with trailing comma", extensionMessage(R"({"cmd":"policyfetch",})"), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '}' in value')"},
      {"text as number", R"({"text":5})", nullptr, ERR,
       R"(Extension payload 'text' field is missing or not a string)"},
      {"text as null", R"({"text":null})", nullptr, ERR,
       R"(Extension payload 'text' field is missing or not a string)"},
      {"text as array", R"({"text":["{}"]})", nullptr, ERR,
       R"(Extension payload 'text' field is missing or not a string)"},
      {"message empty", "", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected end of text')"},
      {"message blank", " \n", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected end of text')"},
      {"message a string", R"("{}")", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"message a number", "3", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"message a real", "3.5", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"message true", "true", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"message a huge integer", "18446744073709551615", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Attempt to set value on an empty stack')"},
      {"message an empty array", "[]", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'Bad cast exception: Can not convert N4Poco9SharedPtrINS_4JSON5ArrayENS_16ReferenceCounterENS_13ReleasePolicyIS2_EEEE to N4Poco9SharedPtrINS_4JSON6ObjectENS_16ReferenceCounterENS_13ReleasePolicyIS2_EEEE.')"},
      {"message with trailing garbage", R"({"text":"{\"cmd\":\"policyfetch\"}"}x)", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Excess characters found after JSON end.')"},
      {"message with a second object", R"({"text":"{\"cmd\":\"policyfetch\"}"}{})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Excess characters found after JSON end.')"},
      {"message with trailing whitespace and nul",
       std::string(R"({"text":"{\"cmd\":\"policyfetch\"}"} )") + std::string(1, '\0'), nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Excess characters found after JSON end.')"},
      {"message with a nul inside",
       std::string(R"({"text":"{\"cmd\":\"policyfetch\"}",)") + std::string(1, '\0') + "}", nullptr,
       ERR, R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '')"},
      {"message with a byte order mark",
       "\xEF\xBB\xBF"
       R"({"text":"{\"cmd\":\"policyfetch\"}"})",
       nullptr, ERR,
       "Invalid JSON format for extension payload: 'JSON Exception: unexpected byte '\xEF' in "
       "value'"},
      {"message single-quoted", R"({'text':'x'})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unexpected byte ''' in value')"},
      {"message with an unquoted key", R"({text:"x"})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected 'r' instead of byte 'e'')"},
      {"message missing a colon", R"({"text" "x"})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected ':' after member name')"},
      {"message unterminated string", R"({"text":"x)", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: unterminated string literal')"},
      {"message unclosed", R"({"text":"{\"cmd\":\"policyfetch\"}")", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected ',' or '}' after member value')"},
      {"message with a bad literal", R"({"a":tru,"text":"x"})", nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: expected 'e' instead of byte ','')"},
      {"nesting 126 in rum",
       extensionMessage(R"({"cmd":"upload","rum":)" + nested(126, "[", "", "]") + "}"), nullptr,
       ERR, R"(Failed to extract rum object from payload.)"},
      {"nesting 127 in rum",
       extensionMessage(R"({"cmd":"upload","rum":)" + nested(127, "[", "", "]") + "}"), nullptr,
       ERR, R"(Failed to extract rum object from payload.)"},
      {"nesting 128 in rum",
       extensionMessage(R"({"cmd":"upload","rum":)" + nested(128, "[", "", "]") + "}"), nullptr,
       ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Maximum depth exceeded')"},
      {"nesting 127 outer",
       R"({"a":)" + nested(126, "[", "", "]") + R"(,"text":"{\"cmd\":\"policyfetch\"}"})", "", INF,
       R"(Extension payload validation is successful.)"},
      {"nesting 128 outer",
       R"({"a":)" + nested(127, "[", "", "]") + R"(,"text":"{\"cmd\":\"policyfetch\"}"})", "", INF,
       R"(Extension payload validation is successful.)"},
      {"nesting 129 outer",
       R"({"a":)" + nested(128, "[", "", "]") + R"(,"text":"{\"cmd\":\"policyfetch\"}"})", nullptr,
       ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Maximum depth exceeded')"},
      {"nested objects 128 in rum",
       extensionMessage(R"({"cmd":"upload","rum":)" + nested(127, R"({"k":)", "1", "}") + "}"), "",
       INF, R"(Extension payload validation is successful.)"},
      {"nested objects 129 in rum",
       extensionMessage(R"({"cmd":"upload","rum":)" + nested(128, R"({"k":)", "1", "}") + "}"),
       nullptr, ERR,
       R"(Invalid JSON format for extension payload: 'JSON Exception: Maximum depth exceeded')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the relay is built, so the later check on the first line also requires that
    // building a relay logs nothing.
    log.clear();
    auto relay = fresh();
    std::string message = c.message;
    std::string command;
    // Stored rather than asserted directly, because whether true or false is expected depends on
    // the row.
    const bool accepted = relay->validateAndParseExtensionPayload(message, command);
    EXPECT_EQ(accepted, c.rewritten != nullptr);
    // The null test has to come first: dereferencing rewritten in a refused row would be undefined
    // behaviour. Refused rows and accepted rows marked "" share the same expectation, namely that
    // the message is still equal to the input.
    const bool unchanged = c.rewritten == nullptr || *c.rewritten == '\0';
    // The conversion to std::string is evaluated only when unchanged is false, and rewritten is
    // then neither null nor empty. Constructing a std::string from a null pointer would be
    // undefined, so the two branches must not be swapped without inverting the flag.
    EXPECT_EQ(message, unchanged ? c.message : std::string(c.rewritten));
    const auto lines = log.lines();
    // Has to be an ASSERT, since front() and back() on an empty container are undefined. A failure
    // here ends the whole test, leaving the remaining rows unchecked.
    ASSERT_FALSE(lines.empty());
    // The entry line is expected for refused messages as well, even empty ones, so it has to be
    // logged before any parsing can fail.
    EXPECT_EQ(lines.front().text, "KRumApp::validateAndParseExtensionPayload In with rumMessage");
    // The decision has to be the last thing logged. A new log statement after it, at whatever
    // severity, would break all rows of this table.
    EXPECT_EQ(lines.back().severity, c.severity);
    EXPECT_EQ(lines.back().text, kPrefix + c.last);
  }
}

TEST_F(PayloadTest, BoundaryNumbersAndOtherMembersPassUnchanged) {
  // Holds the largest and smallest integers accepted, 2^64-1 and -2^63. The real 0e-999 is allowed
  // because its exact value is zero, unlike 4.9e-325 in the refusal table, which is nonzero and
  // would be turned into zero. The digits 18446744073709551616 would be refused as a number, but
  // here they stand inside a string, so the number check has to tell the two apart.
  const std::string request =
      R"({"cmd":"upload","rum":{"max":18446744073709551615,"min":-9223372036854775808,)"
      R"("r":[1.5,-0.25,2.5e-300,1e308,0e-999],"s":"\u00e9 \"q\" 18446744073709551616",)"
      R"("u":"https://example.test/p?a=1&b=2"},"x":null})";
  // {"text":<request>,"b":[...],"a":{...}}: other members after "text".
  std::string message = extensionMessage(request);
  // Removes the closing brace of the outer object so that more members can be appended. This
  // relies on the wrapped message ending in exactly that brace, with no whitespace behind it.
  message.pop_back();
  // The first of the two final braces closes "a", the second restores the one removed above. "b"
  // and "a" are appended in descending order after "text", so the rewrite has to move both of
  // them.
  message += R"(,"b":[true,false],"a":{"k":18446744073709551615}})";
  std::string command;
  auto relay = fresh();
  // An ASSERT because the steps below parse the rewritten message, which would say nothing about
  // the rewrite after a refusal.
  ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command)) << message;
  EXPECT_EQ(command, "upload");
  // Members in ascending key order at both levels, compact.
  EXPECT_EQ(message.rfind(R"({"a":{"k":18446744073709551615},"b":[true,false],"text":")", 0), 0u)
      << message;
  // Parsing the outer message removes one layer of escaping. The fragments below can then be
  // written as plain JSON, "max":..., instead of with a backslash before each inner quote.
  Poco::JSON::Parser parser;
  // extract throws if the parsed value is not an object; GoogleTest reports such an exception as a
  // failure of this test.
  auto outer = parser.parse(message).extract<Poco::JSON::Object::Ptr>();
  const std::string text = outer->getValue<std::string>("text");
  // Going through a double would break this value: 2^64-1 has no exact double, and the nearest one
  // is 2^64, which ends in 616 instead of 615.
  EXPECT_NE(text.find(R"("max":18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min":-9223372036854775808)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"s\":\"\xC3\xA9 \\\"q\\\" 18446744073709551616\""), std::string::npos)
      << text;
  // "cmd" sorts before "rum", and "x" after both, so the request has to open this way. Inside
  // "rum" only the presence of the members is checked, not their order.
  EXPECT_EQ(text.rfind(R"({"cmd":"upload","rum":{)", 0), 0u) << text;
  // A null member has to stay in the request; dropping it would change what the service receives.
  EXPECT_NE(text.find(R"("x":null)"), std::string::npos) << text;
}

// The input lists its members in reverse order at both levels, so neither level can pass by
// keeping the order it came in. The version is already 0, the value a first request is sent with,
// so the order is the only difference between input and result.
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
  // Inserted into the request verbatim as JSON, so a string version brings its own quotes: 12 is a
  // number, "\"12\"" the string "12".
  std::string versionJson;  // "" for no member
  // Text rather than a number, so that a version of 0 ("0") stays distinct from a missing one
  // ("").
  std::string sentVersion;  // "" when the request carries none
  // The version the client asked with, which differs from sentVersion on the first versioned
  // request: asking with 7 caches 7 although 0 is sent.
  uint64_t cached;
  // The flag after the step, not before it. It stays true until a request with a version has been
  // handled.
  bool firstCall;
};

// Unpacks a rewritten message twice, first the outer object and then the request held as a string
// in "text", using a separate parser for each. It expects an accepted message, because parse,
// getValue and extract throw on anything else. Returning "" for a missing version is unambiguous
// here, since the validation refuses an empty string as version.
std::string sentVersionOf(const std::string& rewritten) {
  Poco::JSON::Parser p1, p2;
  auto outer = p1.parse(rewritten).extract<Poco::JSON::Object::Ptr>();
  auto request = p2.parse(outer->getValue<std::string>("text")).extract<Poco::JSON::Object::Ptr>();
  return request->has("version") ? request->get("version").toString() : "";
}

// Follows the version memory of a relay over several requests. The first request that carries a
// version is forwarded with 0, while the version it asked with is remembered; later ones are
// forwarded with their own version.
TEST_F(PayloadTest, VersionStateTable) {
  // Steps in a sequence build on each other and cannot be reordered. In the third one the request
  // without a version leaves the flag set, so the following 3 still counts as first: 0 is sent and
  // 3 cached. In the second the initial 0 uses up the first call, so 9 passes as 9. In the last,
  // -1 widened to 64 bits with its sign has all bits set, which read as unsigned is UINT64_MAX.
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
    // One relay for the whole sequence, unlike the per-row relays of the other tables. Creating it
    // inside the inner loop would make each step a first call, and the second step of the first
    // sequence would send 0 instead of 7.
    auto relay = fresh();
    for (const auto& step : steps) {
      // Left without its closing brace so that the version member can follow; the brace is added
      // afterwards in either case. Step "7" yields {"cmd":"policyfetch","version":7}, and an empty
      // step yields {"cmd":"policyfetch"}.
      std::string request = R"({"cmd":"policyfetch")";
      if (!step.versionJson.empty()) request += R"(,"version":)" + step.versionJson;
      request += "}";
      std::string message = extensionMessage(request);
      std::string command;
      // An ASSERT because sentVersionOf would otherwise read a message that was not rewritten, and
      // later steps would start from a state the table does not describe.
      ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command)) << request;
      EXPECT_EQ(sentVersionOf(message), step.sentVersion) << request;
      // Version 0 is cached like any other value: in the first sequence the fourth step takes the
      // cache from 8 back to 0, and a lower version replaces a higher one.
      EXPECT_EQ(relay->cachedExtensionVersion, step.cached) << request;
      // Reads the same state through the accessor, which has to agree with the field after each
      // step.
      EXPECT_EQ(relay->getExtensionVersion(), step.cached);
      // Returning to version 0 must not set the flag again: after the fourth step of the first
      // sequence it is still false, and the 5 that follows is sent as 5.
      EXPECT_EQ(relay->isNativeAppFirstCall, step.firstCall) << request;
    }
  }
}

// The version is taken over before the command is judged, so a refused request still uses up the
// first call. Moving the command check ahead of the version handling would change what the next
// request sends.
TEST_F(PayloadTest, VersionIsRecordedEvenWhenTheCommandIsRefused) {
  auto relay = fresh();
  // Commands are compared with case, so "Upload" is not "upload" and is refused. The request is
  // otherwise well formed, which lets it get as far as the version handling.
  std::string message = extensionMessage(R"({"cmd":"Upload","version":4})");
  std::string command;
  EXPECT_FALSE(relay->validateAndParseExtensionPayload(message, command));
  // The command is filled in on this refusal too. A caller has to go by the return value and
  // cannot take a non-empty command as a sign of acceptance.
  EXPECT_EQ(command, "Upload");
  // Version 4 is kept although the refused message itself is not rewritten, so a refusal leaves
  // the message alone but not the relay.
  EXPECT_EQ(relay->cachedExtensionVersion, 4u);
  EXPECT_FALSE(relay->isNativeAppFirstCall);

  // Goes to the same relay on purpose: the 4 remembered from the refused request is what makes
  // this a later call and not a first one.
  message = extensionMessage(R"({"cmd":"policyfetch","version":6})");
  ASSERT_TRUE(relay->validateAndParseExtensionPayload(message, command));
  // The log is not cleared between the two calls, so it is the 6 in the text that ties this line
  // to the second request; the first one carried 4.
  EXPECT_TRUE(log.has(
      "KRumApp::setExtensionVersion, Native App extension version is not zero, updating to 6",
      INF));
}

// Input nested far beyond the parser's limit has to end as an ordinary logged refusal. With no
// limit in force, handling such a value recursively could exhaust the stack and take the process
// down.
TEST_F(PayloadTest, AbsurdNestingIsRefused) {
  auto relay = fresh();
  // The brackets are balanced, so the depth is the only thing wrong with the value and a syntax
  // error cannot be the reason for the refusal.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The request object and "rum" add two levels to the 5000 arrays, 5002 in all against the 128
  // that still pass in the Decision table. "rum" is an object here, so its type gives no other
  // ground for refusal.
  std::string message = extensionMessage(R"({"cmd":"upload","rum":{"d":)" + deep + "}}");
  std::string command;
  EXPECT_FALSE(relay->validateAndParseExtensionPayload(message, command));
  // Exactly one line: the failure must not be reported again for each level while the parser
  // unwinds. SetUp emptied the log, so the count covers this call alone.
  EXPECT_EQ(log.countContaining(kInvalidJson), 1);
}

}  // namespace
