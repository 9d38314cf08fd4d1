// Character-level helpers that the JSON check and the compact writer
// (JsonCheck.cpp, CompactJson.cpp) share.
#pragma once

#include <cstddef>
#include <string_view>

namespace korv::relay::jsontext {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
inline long hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  long value = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = hexValue(s[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace korv::relay::jsontext
