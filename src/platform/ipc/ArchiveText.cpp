// Text checks of the keyed archive: strict UTF-8, and in the same pass
// whether the text is ASCII and holds a NUL.
#include <cstring>

#include "platform/ipc/ArchiveCoding.h"

namespace korv::ipc::archive {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// A high bit set for each zero byte of a word without high bits.
inline uint64_t zeroBytes(uint64_t word) {
  return (word - kLowBits) & ~word & kHighBits;
}

// Bytes of ASCII at the start of `p` (most of an upload's JSON): 32 at a
// time in four independent words, then eight, then one; with kNul, `nul`
// set when one of them is 0.
template <bool kNul>
size_t asciiRun(const unsigned char* p, size_t n, bool& nul) {
  size_t i = 0;
  uint64_t zeros = 0;
  for (; n - i >= 32; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & kHighBits) break;
    if constexpr (kNul)
      zeros |= zeroBytes(w[0]) | zeroBytes(w[1]) | zeroBytes(w[2]) | zeroBytes(w[3]);
  }
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word & kHighBits) break;
    if constexpr (kNul) zeros |= zeroBytes(word);
  }
  for (; i < n && p[i] < 0x80; ++i) zeros |= p[i] == 0;
  if constexpr (kNul) nul = nul || zeros != 0;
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

template <bool kNul>
TextScan scan(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  TextScan out;
  size_t i = asciiRun<kNul>(p, n, out.nul);
  out.ascii = i == n;
  while (i < n) {
    const size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      out.utf8 = false;
      return out;
    }
    i += len;
    i += asciiRun<kNul>(p + i, n - i, out.nul);
  }
  return out;
}

}  // namespace

TextScan scanText(const char* s, size_t n) {
  return scan<true>(s, n);
}

bool isASCII(const char* s, size_t n) {
  bool unused = false;
  return asciiRun<false>(reinterpret_cast<const unsigned char*>(s), n, unused) == n;
}

bool validUTF8(const char* s, size_t n) {
  return scan<false>(s, n).utf8;
}

}  // namespace korv::ipc::archive
