// One object of a binary property list as the check found it, and the byte
// reading both the check (BinaryPlist.cpp) and the value readers
// (BinaryPlistValues.cpp) do. Not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ipc/BinaryPlist.h"

namespace korv::ipc {

namespace bplist {

inline uint64_t readBE(const uint8_t* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (uint64_t{p[0]} << 8) | p[1];
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

// Object kinds (the high nibble of a marker) this check knows.
enum Kind : uint8_t {
  kSimple = 0x0,
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kASCII = 0x5,
  kUTF16 = 0x6,
  kUID = 0x8,
  kArray = 0xA,
  kDict = 0xD,
};

}  // namespace bplist

// One object as the check found it.
struct BinaryPlist::Obj {
  uint64_t at = 0;     // its value (after the marker and any count)
  uint64_t count = 0;  // data bytes, string units, container entries
  uint8_t type = 0;    // the marker's high nibble
  uint8_t info = 0;    // and its low one

  // References it holds (a dictionary's keys come first, then its values).
  uint64_t refCount() const {
    return type == bplist::kDict ? 2 * count : type == bplist::kArray ? count : 0;
  }
  uint64_t keyCount() const { return type == bplist::kDict ? count : 0; }
  // Bytes of its value once decoded (UTF-16: at most 3 bytes of UTF-8 a unit).
  uint64_t leafBytes() const {
    return type == bplist::kData || type == bplist::kASCII ? count
           : type == bplist::kUTF16                        ? 3 * count
                                                           : 0;
  }
};

}  // namespace korv::ipc
