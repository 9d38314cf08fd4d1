// Extension payload validation, the version bookkeeping and the rewrite of
// the message for the service.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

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

// Walks a JSON text that the parser accepted and throws for the first
// number the library cannot carry exactly.
void requireExactNumbers(std::string_view json) {
  const char* p = json.data();
  const size_t n = json.size();
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '"') {
      ++i;
      while (i < n && p[i] != '"') i += (p[i] == '\\') ? 2 : 1;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      while (i < n && (std::strchr("0123456789+-.eE", p[i]) != nullptr) && p[i] != '\0') ++i;
      std::string_view token(p + start, i - start);
      if (!carriedExactly(token)) {
        throw Poco::DataFormatException("number cannot be relayed exactly", std::string(token));
      }
    } else {
      ++i;
    }
  }
}

Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser;
  Poco::Dynamic::Var value = parser.parse(text);
  requireExactNumbers(text);
  return value.extract<Object::Ptr>();
}

std::string compact(const Object& object) {
  std::ostringstream out;
  object.stringify(out);
  return std::move(out).str();
}

}  // namespace

bool KLUMONativeService::validateAndParseExtensionPayload(std::string& rumMessage,
                                                          std::string& command) {
  KRLOG_INF("KRumApp::validateAndParseExtensionPayload In with rumMessage");
  try {
    Object::Ptr message = parseObject(rumMessage);
    if (!message) {
      KRLOG_ERR(
          "KRumApp::validateAndParseExtensionPayload, Failed to extract root JSON object from "
          "extension payload.");
      return false;
    }
    const Poco::Dynamic::Var* text = member(*message, "text");
    if (!text || !text->isString()) {
      KRLOG_ERR(
          "KRumApp::validateAndParseExtensionPayload, Extension payload 'text' field is missing or "
          "not a string");
      return false;
    }
    Object::Ptr request = parseObject(text->extract<std::string>());
    if (!request) {
      KRLOG_ERR(
          "KRumApp::validateAndParseExtensionPayload, Failed to extract policy JSON object from "
          "extension payload.");
      return false;
    }
    const Poco::Dynamic::Var* cmd = member(*request, "cmd");
    if (!cmd || !cmd->isString()) {
      KRLOG_ERR(
          "KRumApp::validateAndParseExtensionPayload, Extension payload 'cmd' field is missing or "
          "not a string.");
      return false;
    }
    // The caller sees the command even when the message is then refused,
    // and the version is recorded before the command is judged.
    command = cmd->extract<std::string>();
    setNativeAppExtensionVersion(request);

    const Poco::Dynamic::Var* rum = member(*request, "rum");
    if (command == "policyfetch") {
      if (rum) {
        KRLOG_WAR(
            "KRumApp::validateAndParseExtensionPayload, Extension payload for 'policyfetch' has a "
            "'rum' field. Dropping message.");
        return false;
      }
    } else if (command == "upload") {
      if (!rum) {
        KRLOG_ERR(
            "KRumApp::validateAndParseExtensionPayload, Extension payload asking for upload "
            "without rum payload field");
        return false;
      }
      if (rum->type() != typeid(Object::Ptr)) {
        KRLOG_ERR(
            "KRumApp::validateAndParseExtensionPayload, Failed to extract rum object from "
            "payload.");
        return false;
      }
    } else {
      KRLOG_WAR(
          "KRumApp::validateAndParseExtensionPayload, Extension payload 'cmd' is not a valid "
          "command: %s. Dropping message.",
          command);
      return false;
    }

    message->set("text", compact(*request));
    request = nullptr;  // the parsed upload is not needed any more
    rumMessage = compact(*message);
    KRLOG_INF(
        "KRumApp::validateAndParseExtensionPayload, Extension payload validation is successful.");
    return true;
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
  return false;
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
