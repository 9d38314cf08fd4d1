#include "relay/CompactJson.h"

#include "relay/JsonText.h"

#include "platform/foundation/Utf8.h"

#include <algorithm>
#include <type_traits>

#include <Poco/Dynamic/Var.h>
#include <Poco/NumberParser.h>

namespace korv::relay {
namespace {

using namespace jsontext;

// The end of the value that starts at `at` in a checked text.
size_t valueEnd(std::string_view s, size_t at) {
  const char c = s[at];
  if (c == '"') {
    ++at;
    while (s[at] != '"') at += s[at] == '\\' ? 2 : 1;
    return at + 1;
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    do {
      const char d = s[at];
      if (d == '"') {
        at = valueEnd(s, at);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++at;
    } while (depth > 0);
    return at;
  }
  while (at < s.size() && !isSpace(s[at]) && s[at] != ',' && s[at] != ']' && s[at] != '}') ++at;
  return at;
}

size_t skipSpace(std::string_view s, size_t at) {
  while (at < s.size() && isSpace(s[at])) ++at;
  return at;
}

// Calls `each(value)` for the elements of an array, or `each(key, value)`
// for the members of an object, in the order of the text.
template <class Each>
void forEachElement(std::string_view container, Each&& each) {
  const bool isObject = container.front() == '{';
  size_t at = skipSpace(container, 1);
  while (container[at] != '}' && container[at] != ']') {
    std::string_view key;
    if (isObject) {
      const size_t keyEnd = valueEnd(container, at);
      key = container.substr(at, keyEnd - at);
      at = skipSpace(container, skipSpace(container, keyEnd) + 1);  // past the colon
    }
    const size_t end = valueEnd(container, at);
    const std::string_view value = container.substr(at, end - at);
    if constexpr (std::is_invocable_v<Each, std::string_view, std::string_view>) {
      each(key, value);
    } else {
      each(value);
    }
    at = skipSpace(container, end);
    if (container[at] == ',') at = skipSpace(container, at + 1);
  }
}

// Decodes `body`, the inside of a string token, into `out`.
void decodeBody(std::string_view body, std::string& out) {
  size_t at = 0;
  while (at < body.size()) {
    const size_t plain = std::min(body.find('\\', at), body.size());
    out.append(body.substr(at, plain - at));
    at = plain;
    if (at == body.size()) break;
    const char e = body[at + 1];
    at += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned long unit = static_cast<unsigned long>(hex4(body, at));
        at += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const auto low = static_cast<unsigned long>(hex4(body, at + 2));
          at += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        korv::foundation::appendUtf8(out, static_cast<uint32_t>(unit));
        break;
      }
      default:
        out.push_back(e);
        break;
    }
  }
}

// The library's escapes (its string writer without Unicode escaping): the
// quote, the backslash and the control characters; the five with a short
// form take it, the others \u00XX with upper-case digits. Every other byte,
// the slash and DEL among them, is written as it is.
bool needsEscape(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

void writeEscape(char c, JsonSink& out) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

void writeEscaped(std::string_view text, JsonSink& out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && !needsEscape(text[end])) ++end;
    out.append(text.data() + at, end - at);
    if (end == text.size()) break;
    writeEscape(text[end], out);
    at = end + 1;
  }
}

// A string token written with the library's escapes, straight from the
// token: its plain runs hold no quote, backslash or control character, so
// they pass as they are, and each escape sequence is decoded and written
// again.
void writeStringToken(std::string_view token, JsonSink& out) {
  out.append("\"", 1);
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string decoded;
  size_t at = 0;
  while (at < body.size()) {
    const size_t plain = std::min(body.find('\\', at), body.size());
    out.append(body.data() + at, plain - at);
    at = plain;
    if (at == body.size()) break;
    size_t end = at + (body[at + 1] == 'u' ? 6 : 2);
    if (body[at + 1] == 'u' && body.size() >= end + 6 && body[end] == '\\' &&
        body[end + 1] == 'u') {
      const long unit = hex4(body, at + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF) end += 6;  // the pair's low half
    }
    decoded.clear();
    decodeBody(body.substr(at, end - at), decoded);
    writeEscaped(decoded, out);
    at = end;
  }
  out.append("\"", 1);
}

// A number as the library writes it back: what its parser made of it,
// written the way its stringifier writes that value. An integer of at most
// 15 digits comes out as it is (the grammar allows no leading zeros or
// plus sign), but for "-0"; longer ones take the library's road, whose
// reading of large negative integers is not exact.
void writeNumber(std::string_view token, JsonSink& out) {
  const size_t digits = token.size() - (token.front() == '-' ? 1 : 0);
  if (digits <= 15 && token.find_first_of(".eE") == std::string_view::npos) {
    out.append(token == "-0" ? std::string_view("0") : token);
    return;
  }
  out.append(jsonNumber(token).convert<std::string>());
}

bool keyLess(const JsonMember& a, const JsonMember& b) {
  const bool plain =
      a.key.find('\\') == std::string_view::npos && b.key.find('\\') == std::string_view::npos;
  if (plain) return a.key.substr(1, a.key.size() - 2) < b.key.substr(1, b.key.size() - 2);
  return jsonString(a.key) < jsonString(b.key);
}

}  // namespace

std::string_view jsonTopValue(std::string_view text) {
  const size_t start = skipSpace(text, 0);
  return text.substr(start, valueEnd(text, start) - start);
}

JsonKind jsonKind(std::string_view value) {
  switch (value.front()) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 't':
      return JsonKind::kTrue;
    case 'f':
      return JsonKind::kFalse;
    case 'n':
      return JsonKind::kNull;
    default:
      return JsonKind::kNumber;
  }
}

std::vector<JsonMember> jsonMembers(std::string_view object) {
  std::vector<JsonMember> members;
  forEachElement(object, [&](std::string_view key, std::string_view value) {
    members.push_back({key, value});
  });
  // Equal keys keep the order of the text, so the last of each run is the
  // one that counts.
  std::stable_sort(members.begin(), members.end(), keyLess);
  size_t kept = 0;
  for (size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && !keyLess(members[k], members[k + 1])) continue;
    members[kept++] = members[k];
  }
  members.resize(kept);
  return members;
}

Poco::Dynamic::Var jsonNumber(std::string_view token) {
  const std::string text(token);
  if (text.find_first_of(".eE") != std::string::npos) return Poco::NumberParser::parseFloat(text);
  Poco::Int64 integer = 0;
  if (Poco::NumberParser::tryParse64(text, integer)) return integer;
  return Poco::NumberParser::parseUnsigned64(text);
}

void convertJsonNumbers(std::string_view text) {
  // The parser stops at a byte 0xFF (see isWellFormedJson).
  forEachJsonNumber(text.substr(0, text.find('\xFF')),
                    [](std::string_view token) { jsonNumber(token); });
}

std::string jsonString(std::string_view token) {
  // Decoding never lengthens a string, so the text is sized once.
  std::string text;
  text.reserve(token.size() - 2);
  decodeBody(token.substr(1, token.size() - 2), text);
  return text;
}

bool jsonStringIs(std::string_view token, std::string_view text) {
  if (token.find('\\') == std::string_view::npos) return token.substr(1, token.size() - 2) == text;
  return jsonString(token) == text;
}

void writeJsonKey(std::string_view token, JsonSink& out) {
  writeStringToken(token, out);
}

void writeJsonString(const std::string& text, JsonSink& out) {
  out.append("\"", 1);
  writeEscaped(text, out);
  out.append("\"", 1);
}

void writeCompactJson(std::string_view value, JsonSink& out) {
  switch (jsonKind(value)) {
    case JsonKind::kObject:
      writeJsonObject(
          jsonMembers(value), [](std::string_view, JsonSink&) { return false; }, out);
      return;
    case JsonKind::kArray: {
      out.append("[", 1);
      bool first = true;
      forEachElement(value, [&](std::string_view element) {
        if (!first) out.append(",", 1);
        first = false;
        writeCompactJson(element, out);
      });
      out.append("]", 1);
      return;
    }
    case JsonKind::kString:
      writeStringToken(value, out);
      return;
    case JsonKind::kNumber:
      writeNumber(value, out);
      return;
    default:
      out.append(value);
      return;
  }
}

}  // namespace korv::relay
