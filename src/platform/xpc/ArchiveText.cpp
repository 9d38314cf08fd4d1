// Text checks of the keyed archive: strict UTF-8, and in the same pass
// whether the text is ASCII and holds a NUL.
#include <cstring>

#include "platform/xpc/ArchiveCoding.h"

namespace korv::xpc::archive {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// Bytes of ASCII at the start of `p` (most of an upload's JSON), eight at a
// time; `nul` set when one of them is 0.
size_t asciiRun(const unsigned char* p, size_t n, bool& nul) {
  size_t i = 0;
  uint64_t zeros = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word & kHighBits) break;
    // A high bit set here for each zero byte (the word holds no high bits).
    zeros |= (word - kLowBits) & ~word & kHighBits;
  }
  for (; i < n && p[i] < 0x80; ++i) zeros |= p[i] == 0;
  nul = nul || zeros != 0;
  return i;
}

// The length of the well-formed multi-byte sequence at `p`, or 0.
size_t sequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

TextScan scanText(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  TextScan scan;
  size_t i = asciiRun(p, n, scan.nul);
  scan.ascii = i == n;
  while (i < n) {
    const size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      scan.utf8 = false;
      return scan;
    }
    i += len;
    i += asciiRun(p + i, n - i, scan.nul);
  }
  return scan;
}

bool validUTF8(const char* s, size_t n) {
  return scanText(s, n).utf8;
}

}  // namespace korv::xpc::archive
