// The service's answer and the RUM policy it carries.
//
//   answer ──"response"──▶ response ──"policy"──▶ policy ──"rum"──▶ RUM policy
//                          "version"                                 rum_allowed_extensions
//                                                                    rum_throttle_cnt
//                                                                    max_payload_size (KiB)
//                                                                    rum_policy_fetch_interval
//
// Each lower level is the member's value turned into text and parsed again.
#include <exception>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"

namespace {

using Poco::JSON::Object;

// A level must be an object; anything else throws a POCO exception.
Object::Ptr parseLevel(const std::string& text) {
  // The returned pointer shares ownership of the parsed object, so the result outlives this local
  // parser. Valid JSON whose root is not an object, such as an array, parses but then throws in
  // the extract.
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Object::Ptr>();
}

// Policy integers are 32-bit signed values widened with their sign, so a
// negative value becomes a very large unsigned one.
uint64_t widenedInt32(const Poco::Dynamic::Var& value) {
  // For example 5 stays 5, while -1 becomes 18446744073709551615. A number outside the 32-bit
  // range makes the conversion throw a POCO exception, so callers that assign the result keep
  // their old value.
  return static_cast<uint64_t>(static_cast<int64_t>(value.convert<Poco::Int32>()));
}

// The characters are spelled out so the test does not depend on the locale and accepts negative
// char values, which std::isspace does not.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& s) {
  // The text kept is the half-open range from b to e: for " ab " they end at 1 and 3, giving "ab".
  // An all-blank string ends with b equal to e and yields an empty one.
  size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(s[b])) ++b;
  while (e > b && isAsciiSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Serves both as the prefix to test for and, through its 19 characters, as the length to cut off.
constexpr std::string_view kExtensionScheme = "chrome-extension://";

}  // namespace

bool KLUMONativeService::sendRumMsgAndProcessResp(std::string message, std::string& response) {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  // The message is given away here and must not be read afterwards. When sending fails, the return
  // value only tells whether a failure reply could be built, so true does not prove that the
  // service answered.
  if (!sendKRALumoRumCommand(std::move(message), response)) {
    return createFailureRespForExtension(response);
  }
  if (parseLumoResponse(response)) return true;
  KRLOG_DBG("KRumApp::sendRumMsgAndProcessResp, error parsing the lumo response");
  return false;
}

bool KLUMONativeService::parseLumoResponse(const std::string& response) {
  try {
    Object::Ptr answer = parseLevel(response);
    if (!answer || !answer->has("response")) {
      KRLOG_DBG("KRumApp::parseLumoResponse, ORQ response doesn't have response body");
      return false;
    }
    // Converting to text lets the member be either a string holding JSON or a nested object, which
    // POCO turns back into JSON text.
    Object::Ptr body = parseLevel(answer->get("response").convert<std::string>());
    if (!body || !body->has("policy")) {
      KRLOG_DBG("KRumApp::parseLumoResponse, ORQ response doesn't have policy body");
      return false;
    }
    // An answer without a version leaves the earlier value in place, and the comparison below then
    // uses that one.
    if (body->has("version")) policyVersion = widenedInt32(body->get("version"));
    // An unchanged version counts as success and leaves the extension list and limits as they are.
    // The force flag gets a policy with the same version parsed all the same.
    if (policyVersion == getExtensionVersion() && !forcePolicyUpdate) {
      KRLOG_INF(
          "KRumApp::parseLumoResponse, Rum response is empty, as policy version did not change.");
      return true;
    }
    Object::Ptr policy = parseLevel(body->get("policy").convert<std::string>());
    if (!policy || !policy->has("rum")) {
      KRLOG_DBG("KRumApp::parseLumoResponse, ORQ response doesn't have rum body");
      return false;
    }
    Object::Ptr rumPolicy = parseLevel(policy->get("rum").convert<std::string>());
    // The extension list is the only mandatory part: without a usable one the remaining settings
    // are not read. The results of the three calls after it do not affect the outcome.
    if (!parseAllowedExtensions(rumPolicy)) return false;
    getThrottleLimit(rumPolicy);
    getMaxPayloadSize(rumPolicy);
    getPolicyFetchInterval(rumPolicy);
    // Cleared only once the policy has been gone through, so after an earlier failure the next
    // answer is parsed even if its version matches.
    forcePolicyUpdate = false;
    return true;
  } catch (const Poco::Exception& e) {
    KRLOG_DBG("KRumApp::parseLumoResponse, Exception parsing policy: %s", e.displayText());
    return false;
  }
}

bool KLUMONativeService::parseAllowedExtensions(const Poco::JSON::Object::Ptr& rumPolicy) {
  try {
    if (!rumPolicy || !rumPolicy->has("rum_allowed_extensions")) {
      KRLOG_DBG(
          "KRumApp::parseAllowedExtensions, ORQ response doesn't have rum_allowed_extensions");
      return false;
    }
    const std::string list = rumPolicy->get("rum_allowed_extensions").convert<std::string>();
    std::vector<std::string> pieces;
    // Splits at commas and keeps empty pieces between them: "a,,b" gives "a", "" and "b". The last
    // piece sets start past the end, which stops the loop.
    for (size_t start = 0; start < list.size();) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      pieces.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }

    // Clearing waits until the text has been converted and split, so an exception up to here
    // leaves the previous list intact.
    allowedExtensionIDs.clear();
    for (const std::string& raw : pieces) {
      const std::string piece = trimmed(raw);
      if (piece.empty()) continue;
      // A piece shorter than the scheme simply compares unequal. A bad entry is logged and skipped
      // without rejecting the rest of the list.
      if (piece.compare(0, kExtensionScheme.size(), kExtensionScheme) != 0) {
        KRLOG_ERR(
            "KRumApp::parseAllowedExtensions, Invalid extension format detected: '%s'. Expected "
            "format: chrome-extension://<id>/",
            piece);
        continue;
      }
      const std::string rest = piece.substr(kExtensionScheme.size());
      if (!rest.empty() && rest.back() == '/') {
        const std::string id = rest.substr(0, rest.size() - 1);
        if (id.empty()) continue;
        allowedExtensionIDs.push_back(id);
        KRLOG_INF("KRumApp::parseAllowedExtensions, allowed extension: %s", id);
        continue;
      }
      KRLOG_ERR(
          "KRumApp::parseAllowedExtensions, Invalid extension format detected: '%s'. Missing "
          "trailing slash. Expected format: chrome-extension://<id>/",
          piece);
    }
    if (allowedExtensionIDs.empty()) {
      KRLOG_ERR("KRumApp::parseAllowedExtensions, No valid extension IDs found after parsing");
      return false;
    }
    return true;
  } catch (const Poco::Exception& e) {
    KRLOG_DBG("KRumApp::parseAllowedExtensions, Exception parsing extension IDs: %s",
              e.displayText());
  } catch (const std::exception& e) {
    KRLOG_DBG(
        "KRumApp::parseAllowedExtensions Standard exception occurred while parsing extension IDs: "
        "%s",
        e.what());
  } catch (...) {
    KRLOG_DBG(
        "KRumApp::parseAllowedExtensions Unknown exception occurred while parsing extension IDs.");
  }
  return false;
}

bool KLUMONativeService::getThrottleLimit(const Poco::JSON::Object::Ptr& rumPolicy) {
  try {
    if (!rumPolicy || !rumPolicy->has("rum_throttle_cnt")) {
      // A missing count goes back to the default, whereas one that fails to convert throws before
      // the assignment and keeps the current count.
      throttleCnt = kDefaultThrottleCnt;
      KRLOG_DBG(
          "KRumApp::getThrottleLimit: No throttle limit found in policy, updated back to default- "
          "%d",
          kDefaultThrottleCnt);
      return false;
    }
    throttleCnt = widenedInt32(rumPolicy->get("rum_throttle_cnt"));
    KRLOG_DBG("KRumApp::getThrottleLimit: throttle limit for extension %d", throttleCnt);
    return true;
  } catch (const Poco::Exception& e) {
    KRLOG_DBG("KRumApp::getThrottleLimit: Exception parsing policy: %s", e.displayText());
    return false;
  }
}

void KLUMONativeService::getMaxPayloadSize(const Poco::JSON::Object::Ptr& rumPolicy) {
  try {
    // Unlike the throttle count, a missing size keeps the limit already in force.
    if (!rumPolicy || !rumPolicy->has("max_payload_size")) return;
    const int32_t kib = rumPolicy->get("max_payload_size").convert<Poco::Int32>();
    // Kibibytes to bytes in 32 bits, as the policy's consumers compute it:
    // the product wraps modulo 2^32 and is read as signed, then widened.
    const int32_t bytes = static_cast<int32_t>(static_cast<uint32_t>(kib) * 1024u);
    // For example 64 gives 65536, while 2097152 reaches 2^31, reads as -2147483648 and is stored
    // as 18446744071562067968.
    max_payload_size.store(static_cast<uint64_t>(static_cast<int64_t>(bytes)));
    KRLOG_INF("KRumApp::getMaxPayloadSize: max payload size :%d", max_payload_size.load());
  } catch (const Poco::Exception& e) {
    KRLOG_ERR("KRumApp::getMaxPayloadSize: Exception parsing policy: %s", e.displayText());
  }
}

void KLUMONativeService::getPolicyFetchInterval(const Poco::JSON::Object::Ptr& rumPolicy) {
  try {
    if (!rumPolicy || !rumPolicy->has("rum_policy_fetch_interval")) return;
    // The conversion finishes before the assignment, so a value that cannot be converted leaves
    // the interval unchanged.
    policy_fetch_interval = widenedInt32(rumPolicy->get("rum_policy_fetch_interval"));
    KRLOG_INF("KRumApp::getPolicyFetchInterval: polcy interval :%d", policy_fetch_interval);
  } catch (const Poco::Exception& e) {
    KRLOG_ERR("KRumApp::getPolicyFetchInterval: Exception parsing policy: %s", e.displayText());
  }
}

bool KLUMONativeService::createFailureRespForExtension(std::string& response) {
  try {
    // Members of a POCO object come out in ascending key order, which puts
    // "reason" before "status" as the extension expects.
    Object inner;
    inner.set("status", "Failure");
    inner.set("reason", "RPC Failed");
    std::ostringstream innerText;
    inner.stringify(innerText);
    Object outer;
    // The inner object goes in as text, so its quotes are escaped and "response" holds a string of
    // JSON, a form parseLumoResponse also accepts at that level.
    outer.set("response", innerText.str());
    std::ostringstream outerText;
    outer.stringify(outerText);
    // Assigned only when the whole reply is built, so an exception before this leaves the caller's
    // string untouched.
    response = outerText.str();
    KRLOG_DBG("KRumApp::createFailureRespForExtension, final response: %s", response);
    return true;
  } catch (const Poco::Exception& e) {
    KRLOG_DBG("KRumApp::createFailureRespForExtension, Exception parsing policy: %s",
              e.displayText());
    return false;
  }
}
