// UTF-8, by one set of rules for the whole program (RFC 3629): a sequence
// is well-formed when it is the shortest form of its code point, names no
// surrogate (U+D800..U+DFFF) and nothing above U+10FFFF, and is not cut
// short. Every check of text (the keyed archive, the JSON check, the
// property-list writer, the relay's size estimate) uses these.
//
//   utf8SequenceLength  the well-formed sequence at a position, or 0
//   isValidUtf8         a whole text
//   utf16Length         the UTF-16 code units a text becomes
//   decodeUtf8          one code point, advancing
//   appendUtf8          one code point out
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korv::foundation {

// What a byte that starts no well-formed sequence decodes as.
inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The length (1 to 4) of the well-formed sequence at `s`, of which `n`
// bytes (at least 1) are there; 0 when they start none.
inline size_t utf8SequenceLength(const unsigned char* s, size_t n) {
  const unsigned char lead = s[0];
  if (lead < 0x80) return 1;
  const auto tail = [s, n](size_t k, unsigned char low, unsigned char high) {
    return k < n && s[k] >= low && s[k] <= high;
  };
  // C0 and C1 would only start overlong forms of ASCII.
  if (lead < 0xC2) return 0;
  if (lead <= 0xDF) return tail(1, 0x80, 0xBF) ? 2 : 0;
  if (lead <= 0xEF) {
    // After E0 below A0 is overlong; after ED above 9F are the surrogates.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return tail(1, low, high) && tail(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead <= 0xF4) {
    // After F0 below 90 is overlong; after F4 above 8F lies past U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return tail(1, low, high) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The bytes of ASCII at the start of `text`: its size when it is all ASCII.
size_t asciiPrefixLength(std::string_view text);

// True when all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The UTF-16 code units of `text`: one for each code point, two for one
// above U+FFFF. A byte that starts no well-formed sequence counts as one
// (it decodes as U+FFFD, see decodeUtf8).
size_t utf16Length(std::string_view text);

// The code point at `p` (before `end`), moving `p` past it; a byte that
// starts no well-formed sequence is U+FFFD and moves `p` by one.
inline uint32_t decodeUtf8(const unsigned char*& p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) {
    ++p;
    return lead;
  }
  const size_t length = utf8SequenceLength(p, static_cast<size_t>(end - p));
  if (length == 0) {
    ++p;
    return kReplacementCharacter;
  }
  uint32_t cp = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
  p += length;
  return cp;
}

// Appends `codePoint` (at most 0x10FFFF) as UTF-8. A surrogate, should a
// caller pass one, is written as its three bytes, as any other code point
// below 0x10000.
inline void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace korv::foundation
