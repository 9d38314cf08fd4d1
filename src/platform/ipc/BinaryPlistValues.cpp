// Values read in place from a binary property list that passed the check
// (BinaryPlist.h): each object's kind and extent come from the object table
// the check built, its value from the list's bytes when asked for. The
// check itself: BinaryPlist.cpp.
#include <bit>
#include <cstring>

#include "platform/foundation/Utf8.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/BinaryPlistObject.h"

namespace korv::ipc {

using namespace bplist;

uint64_t BinaryPlist::bigEndian(uint64_t at, uint64_t width) const {
  // Wider than 8 bytes (a 16-byte integer): its low 8 bytes.
  if (width > 8) {
    at += width - 8;
    width = 8;
  }
  return readBE(bytes_.data() + at, width);
}

BinaryPlist::Node BinaryPlist::child(const Obj& o, uint64_t r) const {
  return static_cast<Node>(bigEndian(o.at + r * refSize_, refSize_));
}

PlistType BinaryPlist::type(Node n) const {
  if (n == kNoNode) return PlistType::None;
  const Obj& o = objs_[n];
  switch (o.type) {
    case kSimple:
      return PlistType::Boolean;
    case kInteger:
      return PlistType::Integer;
    case kReal:
      return PlistType::Real;
    case kDate:
      return PlistType::Date;
    case kData:
      return PlistType::Data;
    case kASCII:
    case kUTF16:
      return PlistType::String;
    case kUID:
      return PlistType::UID;
    case kArray:
      return PlistType::Array;
    default:
      return PlistType::Dict;
  }
}

uint64_t BinaryPlist::integer(Node n) const {
  const Obj& o = objs_[n];
  return bigEndian(o.at, 1ull << o.info);
}

double BinaryPlist::real(Node n) const {
  const Obj& o = objs_[n];
  if (o.info == 2) return std::bit_cast<float>(static_cast<uint32_t>(bigEndian(o.at, 4)));
  return std::bit_cast<double>(bigEndian(o.at, 8));
}

bool BinaryPlist::boolean(Node n) const {
  return objs_[n].info == 0x9;
}

uint64_t BinaryPlist::uid(Node n) const {
  const Obj& o = objs_[n];
  return bigEndian(o.at, o.info + 1ull);
}

std::optional<std::string> BinaryPlist::string(Node n) const {
  const Obj& o = objs_[n];
  const uint8_t* p = bytes_.data() + o.at;
  if (o.type == kASCII) {
    if (std::memchr(p, 0, o.count)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), o.count);
  }
  // UTF-16, big-endian: pairs of surrogates make one code point; a lone
  // surrogate, or a NUL, makes the text unreadable.
  std::string out;
  out.reserve(o.count * 3);
  for (uint64_t i = 0; i < o.count; ++i) {
    uint32_t c = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (c == 0 || (c >= 0xDC00 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == o.count) return std::nullopt;
      const uint32_t low = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    foundation::appendUtf8(out, c);
  }
  return out;
}

std::string_view BinaryPlist::data(Node n) const {
  const Obj& o = objs_[n];
  return {reinterpret_cast<const char*>(bytes_.data() + o.at), o.count};
}

uint32_t BinaryPlist::arraySize(Node n) const {
  if (type(n) != PlistType::Array) return 0;
  return static_cast<uint32_t>(objs_[n].count);
}

BinaryPlist::Node BinaryPlist::arrayItem(Node n, uint32_t i) const {
  if (i >= arraySize(n)) return kNoNode;
  return child(objs_[n], i);
}

uint32_t BinaryPlist::dictSize(Node n) const {
  if (type(n) != PlistType::Dict) return 0;
  return static_cast<uint32_t>(objs_[n].keyCount());
}

BinaryPlist::Node BinaryPlist::dictKey(Node n, uint32_t i) const {
  if (i >= dictSize(n)) return kNoNode;
  return child(objs_[n], i);
}

BinaryPlist::Node BinaryPlist::dictItem(Node n, std::string_view key) const {
  if (type(n) != PlistType::Dict) return kNoNode;
  const Obj& o = objs_[n];
  // The first entry of that key, as libplist reads a dictionary.
  const uint64_t keys = o.keyCount();
  for (uint64_t k = 0; k < keys; ++k) {
    const Obj& name = objs_[child(o, k)];
    const bool same = name.type == kASCII
                          ? name.count == key.size() &&
                                std::memcmp(bytes_.data() + name.at, key.data(), key.size()) == 0
                          : string(child(o, k)) == std::optional<std::string>(key);
    if (same) return child(o, keys + k);
  }
  return kNoNode;
}

}  // namespace korv::ipc
