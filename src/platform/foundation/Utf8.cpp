#include "platform/foundation/Utf8.h"

#include <cstring>

namespace korv::foundation {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Bytes of ASCII at the start of `p` (most of an upload's JSON): 32 at a
// time in four independent words, then eight, then one.
size_t asciiPrefix(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & kHighBits) break;
  }
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word & kHighBits) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

size_t asciiPrefixLength(std::string_view text) {
  return asciiPrefix(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = asciiPrefix(p, n);
  while (i < n) {
    const size_t length = utf8SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
    i += asciiPrefix(p + i, n - i);
  }
  return true;
}

size_t utf16Length(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = asciiPrefix(p, n);
  size_t units = i;
  while (i < n) {
    const size_t length = utf8SequenceLength(p + i, n - i);
    // A four-byte sequence lies beyond U+FFFF: a surrogate pair.
    units += length == 4 ? 2 : 1;
    i += length == 0 ? 1 : length;
    const size_t ascii = asciiPrefix(p + i, n - i);
    units += ascii;
    i += ascii;
  }
  return units;
}

}  // namespace korv::foundation
