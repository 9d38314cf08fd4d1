// The strict check of a JSON text (isWellFormedJson, declared in
// CompactJson.h): recursive descent that accepts no more than the JSON
// library's parser, and one thing less: an object key holding an escaped
// NUL (\u0000). The library cuts such a key at the NUL while the compact
// writer keeps it whole, so {"cmd":"a","cmd\u0000":"b"} would name one
// command to the relay and another to any reader of the rewrite.
#include "platform/foundation/Utf8.h"
#include "relay/CompactJson.h"
#include "relay/JsonText.h"

namespace korv::relay {
namespace {

using namespace jsontext;

// Recursive descent over one text; `at` is the next byte. Every step
// returns false at the first byte the grammar does not allow.
class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  bool whole() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return at_ == s_.size();
  }

 private:
  void skipSpace() {
    while (at_ < s_.size() && isSpace(s_[at_])) ++at_;
  }
  bool next(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool value(size_t depth) {
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool digits() {
    const size_t start = at_;
    while (at_ < s_.size() && isDigit(s_[at_])) ++at_;
    return at_ > start;
  }

  bool number() {
    next('-');
    if (next('0')) {
      // a leading zero stands alone
    } else if (at_ < s_.size() && s_[at_] >= '1' && s_[at_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (next('.') && !digits()) return false;
    if (next('e') || next('E')) {
      if (!next('+')) next('-');
      if (!digits()) return false;
    }
    return true;
  }

  // `inKey`: the string is an object key, where an escaped NUL is refused.
  bool escape(bool inKey) {
    ++at_;  // the backslash
    if (at_ >= s_.size()) return false;
    const char e = s_[at_];
    if (e != 'u') {
      ++at_;
      return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
             e == 't';
    }
    const long unit = hex4(s_, at_ + 1);
    at_ += 5;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit == 0 && inKey) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate takes a low one right after it.
    if (!literal("\\u")) return false;
    const long low = hex4(s_, at_);
    at_ += 4;
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  bool string(bool isKey = false) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(isKey)) return false;
      } else if (c < 0x80) {
        ++at_;
      } else {
        const size_t length = korv::foundation::utf8SequenceLength(
            reinterpret_cast<const unsigned char*>(s_.data()) + at_, s_.size() - at_);
        if (length == 0) return false;
        at_ += length;
      }
    }
    return false;
  }

  bool object(size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;
    skipSpace();
    if (next('}')) return true;
    do {
      skipSpace();
      if (at_ >= s_.size() || s_[at_] != '"' || !string(true)) return false;
      skipSpace();
      if (!next(':')) return false;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
    } while (next(','));
    return next('}');
  }

  bool array(size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;
    skipSpace();
    if (next(']')) return true;
    do {
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
    } while (next(','));
    return next(']');
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

bool isWellFormedJson(std::string_view text) {
  // The library's parser reads a byte 0xFF as the end of the text (its
  // reader's end-of-input value): whatever follows is not looked at.
  return Checker(text.substr(0, text.find('\xFF'))).whole();
}

}  // namespace korv::relay
