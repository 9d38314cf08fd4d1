/*
 * Turns a JSON policy file into a checked RumPolicy, and a RumPolicy into the nested JSON text
 * sent to hosts. fromFile reads the text under a size cap and passes it to fromJson, which refuses
 * unknown keys, numbers out of range and bad extension entries. Parsing is all or nothing: the
 * first problem comes back as a Failure and no partly filled policy leaves it. Identifiers are
 * stored bare, and their origin form is rebuilt only when the answer is written. policyChanges
 * compares two policies and words the differences as text.
 */
#include "RumPolicy.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace korv::service {

namespace {

// Stripped when an entry is read and put back when the answer is written, so both directions must
// use the same text.
constexpr const char* kScheme = "chrome-extension://";
// A policy is a few hundred bytes; a megabyte means the path names the
// wrong file, and reading it whole would be pointless.
constexpr std::streamoff kMaxPolicyFileBytes = 1 << 20;
// The host stores max_payload_size × 1024 in a signed 32-bit word; larger
// values would wrap around to nonsense there.
constexpr int64_t kMaxPayloadKiB = std::numeric_limits<int32_t>::max() / 1024;

std::string stringify(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out);
  return out.str();
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

using korv::Failure;
using korv::Result;

// One allow-list entry: a bare identifier or a full origin. Returns the bare
// identifier.
Result<std::string> extensionId(const std::string& raw) {
  std::string entry = trim(raw);
  std::string id = entry;
  if (entry.rfind(kScheme, 0) == 0) {
    id = entry.substr(std::char_traits<char>::length(kScheme));
    if (id.empty() || id.back() != '/') {
      return Failure{fmt::format("allowed extension '{}' lacks the trailing slash", entry)};
    }
    id.pop_back();
  }
  if (id.empty()) return Failure{fmt::format("allowed extension '{}' is empty", entry)};
  // The list travels as one comma-separated text of origins, so a comma,
  // a slash or white space inside an identifier would split or corrupt it.
  for (char ch : id) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the c <= 0x20 test. That test covers the space and all the control characters below it.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ',' || c == '/' || c <= 0x20 || c == 0x7f) {
      return Failure{fmt::format("allowed extension '{}' is not a valid identifier", entry)};
    }
  }
  return id;
}

// Reads `key` into `out` when present (absent leaves the default).
Result<void> readInt(const Poco::JSON::Object& root, const std::string& key, int64_t min,
                     int64_t max, int32_t& out) {
  if (!root.has(key)) return {};
  Poco::Dynamic::Var v = root.get(key);
  // A fraction or a quoted number is refused here and not converted.
  if (!v.isInteger()) return Failure{fmt::format("\"{}\" must be an integer", key)};
  int64_t n = 0;
  if (v.isSigned()) {
    n = v.convert<int64_t>();
  } else {
    uint64_t u = v.convert<uint64_t>();
    // An unsigned value too large for the range becomes max + 1, which the test below refuses. A
    // plain cast could wrap into the range: 18446744073709551615 would turn into -1, a valid
    // "version". The callers pass at most the int32 maximum as max, so max + 1 can't overflow.
    n = u > static_cast<uint64_t>(max) ? max + 1 : static_cast<int64_t>(u);
  }
  if (n < min || n > max) {
    return Failure{fmt::format("\"{}\" must lie between {} and {}", key, min, max)};
  }
  // The narrowing loses nothing as long as callers keep min and max within int32, which
  // readNumbers does.
  out = static_cast<int32_t>(n);
  return {};
}

// "version" and "rum_throttle_cnt" may be negative, while the size and the interval start at 0.
// The largest size accepted is 2147483647 / 1024, rounded down to 2097151.
Result<void> readNumbers(const Poco::JSON::Object& root, RumPolicy& policy) {
  constexpr int64_t i32min = std::numeric_limits<int32_t>::min();
  constexpr int64_t i32max = std::numeric_limits<int32_t>::max();
  if (auto r = readInt(root, "version", i32min, i32max, policy.version); !r) return r;
  if (auto r = readInt(root, "rum_throttle_cnt", i32min, i32max, policy.throttleCnt); !r) return r;
  if (auto r = readInt(root, "max_payload_size", 0, kMaxPayloadKiB, policy.maxPayloadSizeKiB); !r) {
    return r;
  }
  return readInt(root, "rum_policy_fetch_interval", 0, i32max, policy.policyFetchInterval);
}

// "rum_allowed_extensions": an array of entries, or one comma-separated text
// of them (empty pieces skipped).
Result<std::vector<std::string>> allowListEntries(const Poco::Dynamic::Var& list) {
  std::vector<std::string> entries;
  if (list.type() == typeid(Poco::JSON::Array::Ptr)) {
    auto array = list.extract<Poco::JSON::Array::Ptr>();
    for (size_t i = 0; i < array->size(); ++i) {
      Poco::Dynamic::Var item = array->get(static_cast<unsigned>(i));
      // Array items aren't filtered the way pieces of the text form are: an empty string in an
      // array goes on to extensionId and fails the whole policy.
      if (!item.isString()) return Failure{"\"rum_allowed_extensions\" entries must be strings"};
      entries.push_back(item.convert<std::string>());
    }
  } else if (list.isString()) {
    std::string joined = list.convert<std::string>();
    size_t start = 0;
    // For "a,,b," the pieces are "a", "", "b" and "", and the blank ones are dropped, leaving a
    // and b. After the last comma start equals the size, where substr is still allowed and gives
    // an empty piece.
    while (start <= joined.size()) {
      size_t comma = joined.find(',', start);
      std::string piece =
          joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!trim(piece).empty()) entries.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    return Failure{"\"rum_allowed_extensions\" must be an array of strings or a string"};
  }
  return entries;
}

Result<RumPolicy> policyFromObject(const Poco::JSON::Object& root) {
  static const std::set<std::string> known = {"version", "rum_allowed_extensions",
                                              "rum_throttle_cnt", "max_payload_size",
                                              "rum_policy_fetch_interval"};
  // A misspelt key would otherwise fall back to a default without a word.
  for (const auto& name : root.getNames()) {
    if (!known.count(name)) return Failure{fmt::format("unknown policy key \"{}\"", name)};
  }
  RumPolicy policy;
  if (auto numbers = readNumbers(root, policy); !numbers) return Failure{numbers.error()};
  if (root.has("rum_allowed_extensions")) {
    auto entries = allowListEntries(root.get("rum_allowed_extensions"));
    if (!entries) return Failure{entries.error()};
    // One bad entry refuses the whole policy. Order and repeats are kept as written.
    for (const auto& entry : *entries) {
      auto id = extensionId(entry);
      if (!id) return Failure{id.error()};
      policy.allowedExtensions.push_back(std::move(*id));
    }
  }
  return policy;
}

}  // namespace

std::string RumPolicy::allowedExtensionsText() const {
  std::string text;
  for (const auto& id : allowedExtensions) {
    if (!text.empty()) text += ',';
    text += kScheme + id + "/";
  }
  return text;
}

// Each inner object is turned into text and stored as a string in the next one, so a reader has to
// parse again at "response", "policy" and "rum". Setting the objects directly would change the
// format. The version sits beside "policy", outside the rum block.
std::string RumPolicy::answerText() const {
  Poco::JSON::Object rum;
  rum.set("rum_allowed_extensions", allowedExtensionsText());
  rum.set("rum_throttle_cnt", throttleCnt);
  rum.set("max_payload_size", maxPayloadSizeKiB);
  rum.set("rum_policy_fetch_interval", policyFetchInterval);

  Poco::JSON::Object policy;
  policy.set("rum", stringify(rum));

  Poco::JSON::Object response;
  response.set("version", version);
  response.set("policy", stringify(policy));

  Poco::JSON::Object answer;
  answer.set("response", stringify(response));
  return stringify(answer);
}

korv::Result<RumPolicy> RumPolicy::fromJson(const std::string& text) {
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(text);
    // An array or a bare value can be valid JSON too, so the type is tested before extract, which
    // throws on a mismatch.
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
      return Failure{"the policy must be a JSON object"};
    }
    return policyFromObject(*parsed.extract<Poco::JSON::Object::Ptr>());
  } catch (const Poco::Exception& e) {
    return Failure{"the policy is not valid JSON: " + e.displayText()};
  } catch (const std::exception& e) {
    return Failure{std::string("the policy could not be read: ") + e.what()};
  }
}

korv::Result<RumPolicy> RumPolicy::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{fmt::format("cannot open the policy file {}", path)};
  std::string text;
  char buffer[8192];
  // The last, shorter read sets the fail state but still delivers bytes, and the gcount test keeps
  // them. A file of 10000 bytes arrives as 8192 and then 1808; the next read gives 0 and ends the
  // loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Checked after each chunk, so an oversized file is dropped at most one buffer past the cap.
    // Exactly 1048576 bytes still pass.
    if (static_cast<std::streamoff>(text.size()) > kMaxPolicyFileBytes) {
      return Failure{
          fmt::format("the policy file {} is larger than {} bytes", path, kMaxPolicyFileBytes)};
    }
  }
  // Reaching the end sets eof and fail but not bad, so this catches only real read errors.
  if (in.bad()) return Failure{fmt::format("cannot read the policy file {}", path)};
  auto policy = fromJson(text);
  if (!policy) return Failure{fmt::format("{}: {}", path, policy.error())};
  return policy;
}

// Compares field by field and returns one text for each difference found, such as "version 3 ->
// 4". Equal policies give an empty vector.
std::vector<std::string> policyChanges(const RumPolicy& before, const RumPolicy& after) {
  std::vector<std::string> changes;
  auto number = [&changes](const char* name, int32_t from, int32_t to) {
    if (from != to) changes.push_back(fmt::format("{} {} -> {}", name, from, to));
  };
  number("version", before.version, after.version);
  auto missingFrom = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& id : from) {
      if (std::find(in.begin(), in.end(), id) == in.end()) out.push_back(id);
    }
    return out;
  };
  // The same helper answers both questions with its arguments swapped: what only the new list
  // holds was added, what only the old one holds was removed.
  const auto added = missingFrom(after.allowedExtensions, before.allowedExtensions);
  const auto removed = missingFrom(before.allowedExtensions, after.allowedExtensions);
  if (!added.empty()) {
    changes.push_back(fmt::format("allowed extensions added: {}", fmt::join(added, ", ")));
  }
  if (!removed.empty()) {
    changes.push_back(fmt::format("allowed extensions removed: {}", fmt::join(removed, ", ")));
  }
  // The membership tests above ignore position, so going from a, b to b, a leaves both lists
  // empty. Comparing the vectors themselves still shows the change.
  if (added.empty() && removed.empty() && before.allowedExtensions != after.allowedExtensions) {
    changes.push_back("allowed extensions reordered");
  }
  number("rum_throttle_cnt", before.throttleCnt, after.throttleCnt);
  number("max_payload_size", before.maxPayloadSizeKiB, after.maxPayloadSizeKiB);
  number("rum_policy_fetch_interval", before.policyFetchInterval, after.policyFetchInterval);
  return changes;
}

}  // namespace korv::service
