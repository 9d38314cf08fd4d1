// Compact JSON without a document tree: a strict check of a JSON text, a
// look at an object's members, and the compact form the JSON library
// writes for what it parsed, produced straight from the text.
//
// The relay rewrites every extension message (objects' members in
// ascending key order, no white space, the library's escapes and number
// forms). Building the library's tree for that holds many times the
// message at once; these helpers hold only the output and, for an object
// whose members are not already in order, the places of its members.
//
// The check accepts no more than the library's parser accepts: whoever
// needs the library's reason for a refusal asks the parser itself.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/Dynamic/Var.h>

namespace korv::relay {

// The deepest nesting of objects and arrays the JSON library's parser
// takes (its default depth); a deeper text is refused, as it refuses it.
inline constexpr size_t kMaxJsonDepth = 128;

// Where compact JSON is written: a string, or only its length, so that the
// string is sized once before it is written.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void append(const char* data, size_t size) = 0;
  void append(std::string_view text) { append(text.data(), text.size()); }
};

class CountingSink final : public JsonSink {
 public:
  void append(const char* /*data*/, size_t size) override { size_ += size; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

class StringSink final : public JsonSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void append(const char* data, size_t size) override { out_.append(data, size); }

 private:
  std::string& out_;
};

enum class JsonKind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// True when `text` is one JSON value, with white space around it allowed:
// RFC 8259 with strings of valid UTF-8 and no raw control characters,
// surrogate escapes only in pairs, nesting at most kMaxJsonDepth, and no
// object key holding an escaped NUL (the library would cut the key there;
// the writer below would not). As for the library, the text ends at its
// first byte 0xFF.
bool isWellFormedJson(std::string_view text);

// The rest takes texts that isWellFormedJson accepted. A value is the span
// of one value's text without white space around it.

// The value of a whole text (its white space trimmed).
std::string_view jsonTopValue(std::string_view text);
JsonKind jsonKind(std::string_view value);

// One member of an object: its key as the string token (with its quotes)
// and its value.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// The members of the object `object` in ascending order of their decoded
// keys (compared byte by byte); of a key given more than once, only the
// last, which is the one the library keeps.
std::vector<JsonMember> jsonMembers(std::string_view object);

// The text of a string token, its escapes decoded.
std::string jsonString(std::string_view token);
// True when the string token `token` decodes to `text`.
bool jsonStringIs(std::string_view token, std::string_view text);

// The number token `token` as the library's parser gives it: a 64-bit
// integer (unsigned above the signed range) or, with a fraction or an
// exponent, a double.
Poco::Dynamic::Var jsonNumber(std::string_view token);

// Calls `each(token)` for the number tokens of a text that
// isWellFormedJson accepted, in the order of the text.
template <class Each>
void forEachJsonNumber(std::string_view json, Each&& each);

// The library's parser converts each number as it reads it and throws for
// the first one its conversion refuses (an integer beyond 64 bits, a real
// beyond the double's range); so does this, with the same conversion, for
// the numbers of a text that isWellFormedJson accepted.
void convertJsonNumbers(std::string_view text);

// Writes `value` in the compact form the library writes for it once
// parsed: members in ascending key order (the last of a repeated key), no
// white space, the library's escapes and number forms.
void writeCompactJson(std::string_view value, JsonSink& out);
// Writes `text` as a JSON string with the library's escapes.
void writeJsonString(const std::string& text, JsonSink& out);
// Writes the members `members` (as jsonMembers gives them) as an object.
// `replace(key, out)` may write a member's value itself (key: its string
// token) and return true; otherwise the value is written from the text.
template <class Replace>
void writeJsonObject(const std::vector<JsonMember>& members, Replace&& replace, JsonSink& out);

// Details of the template above.
void writeJsonKey(std::string_view token, JsonSink& out);

template <class Replace>
void writeJsonObject(const std::vector<JsonMember>& members, Replace&& replace, JsonSink& out) {
  out.append("{", 1);
  bool first = true;
  for (const auto& member : members) {
    if (!first) out.append(",", 1);
    first = false;
    writeJsonKey(member.key, out);
    out.append(":", 1);
    if (!replace(member.key, out)) writeCompactJson(member.value, out);
  }
  out.append("}", 1);
}

template <class Each>
void forEachJsonNumber(std::string_view json, Each&& each) {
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
      each(std::string_view(p + start, i - start));
    } else {
      ++i;
    }
  }
}

}  // namespace korv::relay
