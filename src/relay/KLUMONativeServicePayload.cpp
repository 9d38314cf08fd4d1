// Extension payload validation, the version bookkeeping and the rewrite of
// the message for the service.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/JSON/Handler.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "relay/CompactJson.h"
#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"

namespace {

using Poco::JSON::Object;

// The member `key` of `object` without copying its value (Object::get
// returns a copy, which for "text" is the whole upload). Top-level objects
// have a handful of members, so the walk is short.
const Poco::Dynamic::Var* member(const Object& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

bool isFloatToken(std::string_view token) {
  return token.find_first_of(".eE") != std::string_view::npos;
}

// The JSON library keeps integers as 64-bit values and reals as doubles; it
// wraps or clamps integers outside [-2^63, 2^64-1] and turns reals that
// underflow into 0. Such a number would reach the service as another number
// than the extension sent, so it is refused instead.
bool carriedExactly(std::string_view token) {
  if (!isFloatToken(token)) {
    const bool negative = token.front() == '-';
    std::string_view digits = negative ? token.substr(1) : token;
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    return digits <= limit;
  }
  // Without an exponent and with fewer than 300 characters a real stays
  // between 1e-300 and 1e300, well inside the double's normal range.
  if (token.find_first_of("eE") == std::string_view::npos && token.size() < 300) return true;
  const std::string text(token);
  const double value = std::strtod(text.c_str(), nullptr);
  if (std::isinf(value)) return false;
  if (value == 0.0) {
    std::string_view mantissa = token.substr(0, token.find_first_of("eE"));
    return mantissa.find_first_of("123456789") == std::string_view::npos;
  }
  return true;
}

// Throws for the first number the library cannot carry exactly.
void requireExactNumbers(std::string_view json) {
  korv::relay::forEachJsonNumber(json, [](std::string_view token) {
    if (!carriedExactly(token)) {
      throw Poco::DataFormatException("number cannot be relayed exactly", std::string(token));
    }
  });
}

// Stands in for the library's tree while its parser looks for the reason
// to refuse a text: builds nothing, but refuses a value outside any object
// or array the way the tree's builder does.
class RefusalHandler final : public Poco::JSON::Handler {
 public:
  void reset() override { depth_ = 0; }
  void startObject() override { enter(); }
  void endObject() override { --depth_; }
  void startArray() override { enter(); }
  void endArray() override { --depth_; }
  void key(const std::string&) override {}
  void null() override { scalar(); }
  void value(int) override { scalar(); }
  void value(unsigned) override { scalar(); }
  void value(Poco::Int64) override { scalar(); }
  void value(Poco::UInt64) override { scalar(); }
  void value(const std::string&) override { scalar(); }
  void value(double) override { scalar(); }
  void value(bool) override { scalar(); }

 private:
  void enter() { ++depth_; }
  void scalar() const {
    if (depth_ == 0) throw Poco::JSON::JSONException("Attempt to set value on an empty stack");
  }
  size_t depth_ = 0;
};

// Throws what the library's parser throws for `text`, which the strict
// check refused. The check is never more lenient than the parser; should
// the parser take the text all the same, it is refused with a reason of
// our own rather than read in a way the check does not know.
[[noreturn]] void throwRefusal(const std::string& text) {
  Poco::JSON::Parser parser(new RefusalHandler);
  parser.parse(text);
  throw Poco::JSON::JSONException("refused by the relay's JSON check");
}

// One level of the message (the message, or its request): the object at
// the top of `text`, after the checks and in the order the library's parse
// into a tree makes them. Throws what that parse would throw.
std::string_view objectOf(const std::string& text) {
  if (!korv::relay::isWellFormedJson(text)) throwRefusal(text);
  korv::relay::convertJsonNumbers(text);
  const std::string_view top = korv::relay::jsonTopValue(text);
  const auto kind = korv::relay::jsonKind(top);
  if (kind != korv::relay::JsonKind::kObject && kind != korv::relay::JsonKind::kArray) {
    throw Poco::JSON::JSONException("Attempt to set value on an empty stack");
  }
  requireExactNumbers(text);
  if (kind == korv::relay::JsonKind::kArray) {
    // The library's own refusal of an array where an object is wanted.
    Poco::Dynamic::Var(Poco::JSON::Array::Ptr(new Poco::JSON::Array)).extract<Object::Ptr>();
  }
  return top;
}

// The member `key` of an object's members (as jsonMembers gives them).
const korv::relay::JsonMember* find(const std::vector<korv::relay::JsonMember>& members,
                                    std::string_view key) {
  for (const auto& m : members) {
    if (korv::relay::jsonStringIs(m.key, key)) return &m;
  }
  return nullptr;
}

bool isString(const korv::relay::JsonMember* m) {
  return m && korv::relay::jsonKind(m->value) == korv::relay::JsonKind::kString;
}

// The value `value` as the library's tree holds it. Objects and arrays
// stand in empty: only their type is ever asked for.
Poco::Dynamic::Var treeValue(std::string_view value) {
  using korv::relay::JsonKind;
  switch (korv::relay::jsonKind(value)) {
    case JsonKind::kObject:
      return Object::Ptr(new Object);
    case JsonKind::kArray:
      return Poco::JSON::Array::Ptr(new Poco::JSON::Array);
    case JsonKind::kString:
      return korv::relay::jsonString(value);
    case JsonKind::kNumber:
      return korv::relay::jsonNumber(value);
    case JsonKind::kTrue:
      return true;
    case JsonKind::kFalse:
      return false;
    default:
      return {};
  }
}

// Writes `write(sink)` into a string sized once beforehand: the rewrite of
// an upload is as large as the upload, so it is not grown by doubling.
template <class Write>
std::string writeSized(Write&& write) {
  korv::relay::CountingSink count;
  write(count);
  std::string out;
  out.reserve(count.size());
  korv::relay::StringSink sink(out);
  write(sink);
  return out;
}

// The message: its members, and the text of its "text" member (null when
// that member is missing or not a string: the refusal is logged).
struct Message {
  std::vector<korv::relay::JsonMember> members;  // views into the message
  std::string text;
};

std::optional<Message> readMessage(const std::string& rumMessage) {
  Message message;
  message.members = korv::relay::jsonMembers(objectOf(rumMessage));
  const korv::relay::JsonMember* text = find(message.members, "text");
  if (!isString(text)) {
    KRLOG_ERR(
        "KRumApp::validateAndParseExtensionPayload, Extension payload 'text' field is missing or "
        "not a string");
    return std::nullopt;
  }
  message.text = korv::relay::jsonString(text->value);
  return message;
}

// Judges the command against the request's "rum" member; logs the refusal.
bool commandAccepted(const std::string& command, const korv::relay::JsonMember* rum) {
  if (command == "policyfetch") {
    if (!rum) return true;
    KRLOG_WAR(
        "KRumApp::validateAndParseExtensionPayload, Extension payload for 'policyfetch' has a "
        "'rum' field. Dropping message.");
    return false;
  }
  if (command == "upload") {
    if (!rum) {
      KRLOG_ERR(
          "KRumApp::validateAndParseExtensionPayload, Extension payload asking for upload "
          "without rum payload field");
      return false;
    }
    if (korv::relay::jsonKind(rum->value) == korv::relay::JsonKind::kObject) return true;
    KRLOG_ERR(
        "KRumApp::validateAndParseExtensionPayload, Failed to extract rum object from "
        "payload.");
    return false;
  }
  KRLOG_WAR(
      "KRumApp::validateAndParseExtensionPayload, Extension payload 'cmd' is not a valid "
      "command: %s. Dropping message.",
      command);
  return false;
}

// The request compactly, its "version" member (when `version` is set)
// written from the version bookkeeping's object instead of the text.
std::string writeRequest(const std::vector<korv::relay::JsonMember>& members,
                         const Object* version) {
  std::string versionJson;
  if (version) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(*member(*version, "version"), out);
    versionJson = std::move(out).str();
  }
  auto replace = [&](std::string_view key, korv::relay::JsonSink& out) {
    if (!version || !korv::relay::jsonStringIs(key, "version")) return false;
    out.append(versionJson);
    return true;
  };
  return writeSized(
      [&](korv::relay::JsonSink& out) { korv::relay::writeJsonObject(members, replace, out); });
}

// The message compactly, with `request` as the string of its "text".
std::string writeMessage(const std::vector<korv::relay::JsonMember>& members,
                         const std::string& request) {
  auto replace = [&](std::string_view key, korv::relay::JsonSink& out) {
    if (!korv::relay::jsonStringIs(key, "text")) return false;
    korv::relay::writeJsonString(request, out);
    return true;
  };
  return writeSized(
      [&](korv::relay::JsonSink& out) { korv::relay::writeJsonObject(members, replace, out); });
}

void logCaught() {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    KRLOG_ERR(
        "KRumApp::validateAndParseExtensionPayload, Invalid JSON format for extension payload: "
        "'%s'",
        e.displayText());
  } catch (const std::exception& e) {
    KRLOG_ERR("KRumApp::validateAndParseExtensionPayload, Standard exception: %s", e.what());
  } catch (...) {
    KRLOG_ERR("KRumApp::validateAndParseExtensionPayload, Unknown exception occurred.");
  }
}

}  // namespace

// The check reads the message straight from its text (no tree of it is
// built), decides, and only then writes the rewrite: the message, the text
// of its "text" member and the rewritten request are the most it holds at
// once, and the text is let go before the message is written.
bool KLUMONativeService::validateAndParseExtensionPayload(std::string& rumMessage,
                                                          std::string& command) {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  KRLOG_INF("KRumApp::validateAndParseExtensionPayload In with rumMessage");
  try {
    std::optional<Message> message = readMessage(rumMessage);
    if (!message) return false;
    std::optional<std::string> request = checkRequest(message->text, command);
    if (!request) return false;
    std::string().swap(message->text);
    rumMessage = writeMessage(message->members, *request);
    KRLOG_INF(
        "KRumApp::validateAndParseExtensionPayload, Extension payload validation is successful.");
    return true;
  } catch (...) {
    logCaught();
  }
  return false;
}

// The request in `text`: hands its command back, records its version and
// judges it; its rewrite, or nothing when it is refused (the refusal is
// logged).
std::optional<std::string> KLUMONativeService::checkRequest(const std::string& text,
                                                            std::string& command) {
  const auto members = korv::relay::jsonMembers(objectOf(text));
  const korv::relay::JsonMember* cmd = find(members, "cmd");
  if (!isString(cmd)) {
    KRLOG_ERR(
        "KRumApp::validateAndParseExtensionPayload, Extension payload 'cmd' field is missing or "
        "not a string.");
    return std::nullopt;
  }
  // The caller sees the command even when the message is then refused,
  // and the version is recorded before the command is judged. The
  // bookkeeping gets the request's version member, the one it reads and
  // may change.
  command = korv::relay::jsonString(cmd->value);
  Object::Ptr version = new Object;
  const korv::relay::JsonMember* given = find(members, "version");
  if (given) version->set("version", treeValue(given->value));
  setNativeAppExtensionVersion(version);
  if (!commandAccepted(command, find(members, "rum"))) return std::nullopt;
  return writeRequest(members, given ? version.get() : nullptr);
}

void KLUMONativeService::setNativeAppExtensionVersion(Poco::JSON::Object::Ptr request) {
  if (!request) return;
  const Poco::Dynamic::Var* version = member(*request, "version");
  if (!version) return;
  const int32_t v = version->convert<Poco::Int32>();
  // Stored as the 32-bit value widened with its sign.
  const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(v));
  KRLOG_INF("KRumApp::setNativeAppExtensionVersion, latest extension payload version is %d", v);
  if (v == 0) {
    KRLOG_INF(
        "KRumApp::setNativeAppExtensionVersion, extension version is 0, send this version to ORQ");
    isNativeAppFirstCall = false;
    cachedExtensionVersion = 0;
    return;
  }
  if (cachedExtensionVersion == 0 && isNativeAppFirstCall) {
    KRLOG_INF("KRumApp::setNativeAppExtensionVersion, This is first Call for Native App.");
    KRLOG_INF(
        "KRumApp::setNativeAppExtensionVersion, Native App extension version is 0, updating to %d",
        v);
    cachedExtensionVersion = widened;
    // The first versioned request asks the service for its full RUM policy.
    request->set("version", 0);
    isNativeAppFirstCall = false;
    KRLOG_INF(
        "KRumApp::setNativeAppExtensionVersion, Sending 0 version to ORQ to get full rum policy");
    return;
  }
  if (widened != cachedExtensionVersion) {
    KRLOG_INF(
        "KRumApp::setExtensionVersion, Native App extension version is not zero, updating to %d",
        v);
    cachedExtensionVersion = widened;
  }
}
