// Text checks of the keyed archive: strict UTF-8 (platform/foundation/Utf8.h),
// and in the same pass whether the text is ASCII and holds a NUL.
#include <cstring>

#include "platform/foundation/Utf8.h"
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

template <bool kNul>
TextScan scan(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  TextScan out;
  size_t i = asciiRun<kNul>(p, n, out.nul);
  out.ascii = i == n;
  while (i < n) {
    const size_t len = foundation::utf8SequenceLength(p + i, n - i);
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
  return foundation::isValidUtf8(std::string_view(s, n));
}

}  // namespace korv::ipc::archive
