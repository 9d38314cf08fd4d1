/*
 * Turns JSON text into Value trees and writes them back as text, with Poco used for parsing only.
 * Reading scans the raw text for depth, lets Poco build its own tree, then copies that tree node
 * by node into Values. Writing walks a Value recursively and appends to the caller's string.
 * Failures come back as Result reasons, including those Poco throws, and no state is kept between
 * calls.
 */
#include "platform/foundation/Json.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdio>
#include <sstream>

namespace korv::foundation {

namespace {

// Nesting deeper than this is refused up front: it keeps the recursive
// conversions below on a short stack, and no document this system reads
// (code directories, Info and entitlements files) comes near it.
bool jsonDepthWithin(const std::string& json, int limit) {
  // Counts open brackets outside strings without checking that their kinds match; syntax is left
  // to the parser. With a limit of 2, [[1]] passes and [[[1]]] fails at its third bracket.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : json) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and a bracket after it is still not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// An unsupported node yields nullopt, which each enclosing call passes up, so one bad element
// fails the whole document rather than being dropped.
std::optional<Value> fromVar(const Poco::Dynamic::Var& v) {
  if (v.isEmpty()) return Value(Null{});
  if (v.type() == typeid(Poco::JSON::Object::Ptr)) {
    auto object = v.extract<Poco::JSON::Object::Ptr>();
    Dictionary d;
    for (const auto& [key, value] : *object) {
      auto converted = fromVar(value);
      if (!converted) return std::nullopt;
      d.emplace(key, std::move(*converted));
    }
    return Value(std::move(d));
  }
  if (v.type() == typeid(Poco::JSON::Array::Ptr)) {
    auto array = v.extract<Poco::JSON::Array::Ptr>();
    Array a;
    for (const auto& value : *array) {
      auto converted = fromVar(value);
      if (!converted) return std::nullopt;
      a.push_back(std::move(*converted));
    }
    return Value(std::move(a));
  }
  // Tested before the integer check so that true stays a boolean instead of becoming 1.
  if (v.isBoolean()) return Value(v.extract<bool>());
  if (v.isString()) return Value(v.extract<std::string>());
  if (v.isInteger()) {
    // Unsigned values keep their own path because one above 9223372036854775807 does not fit
    // int64_t.
    if (v.isSigned()) return Value(Number(v.convert<int64_t>()));
    return Value(Number(v.convert<uint64_t>()));
  }
  if (v.isNumeric()) return Value(Number(v.convert<double>()));
  return std::nullopt;
}

}  // namespace

korv::Result<Value> valueFromJson(const std::string& json) {
  if (!jsonDepthWithin(json, kMaxJsonDepth)) return korv::Failure{"JSON nested too deeply"};
  // The try spans conversion as well as parsing, since Poco's extract and convert also report
  // errors by throwing.
  try {
    Poco::JSON::Parser parser;
    auto result = fromVar(parser.parse(json));
    if (!result) return korv::Failure{"JSON value of an unsupported kind"};
    return std::move(*result);
  } catch (const std::exception& e) {
    return korv::Failure{std::string("invalid JSON: ") + e.what()};
  }
}

namespace {

void appendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // test; as unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

korv::Result<void> appendJson(std::string& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (auto n = v.number()) {
    if (n->isBool()) {
      out += n->boolValue() ? "true" : "false";
    } else if (n->isDouble()) {
      std::ostringstream s;
      // Seventeen significant digits are enough for a finite double to read back as the same
      // value.
      s.precision(17);
      s << n->doubleValue();
      out += s.str();
    } else if (std::holds_alternative<uint64_t>(n->storage())) {
      out += std::to_string(n->uint64Value());
    } else {
      out += std::to_string(n->int64Value());
    }
  } else if (auto s = v.string()) {
    appendJsonString(out, *s);
  } else if (auto a = v.array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ',';
      first = false;
      if (auto written = appendJson(out, e); !written) return written;
    }
    out += ']';
  } else if (auto d = v.dictionary()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *d) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, key);
      out += ':';
      if (auto written = appendJson(out, value); !written) return written;
    }
    out += '}';
  } else {
    return korv::Failure{"a value of kind " + v.className() + " cannot be written as JSON"};
  }
  return {};
}

// Valid JSON with another top-level kind, such as [1], still fails here; a parse failure keeps its
// original reason.
korv::Result<Dictionary> dictionaryFromJson(const std::string& json) {
  auto value = valueFromJson(json);
  if (!value) return korv::Failure{std::move(value).error()};
  if (!value->dictionary()) return korv::Failure{"not a JSON object"};
  return *value->dictionary();
}

}  // namespace korv::foundation
