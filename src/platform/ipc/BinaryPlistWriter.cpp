#include "platform/ipc/BinaryPlistWriter.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/foundation/Utf8.h"
#include "platform/ipc/ArchiveCoding.h"

namespace korv::ipc {

namespace {

constexpr uint64_t kUnwritten = std::numeric_limits<uint64_t>::max();
// Room set aside when a writer starts: a message's list has a few dozen
// objects, a score of distinct keys and a few hundred bytes besides its
// payload, so these are allocated once and rarely grown.
constexpr size_t kFirstObjects = 64;
constexpr size_t kFirstKeySlots = 64;

// Object markers: the high nibble is the kind, the low one a size or count
// (15: the count follows as an integer object).
constexpr uint8_t kFalse = 0x08;
constexpr uint8_t kTrue = 0x09;
constexpr uint8_t kInteger = 0x10;
constexpr uint8_t kReal8 = 0x23;
constexpr uint8_t kData = 0x40;
constexpr uint8_t kASCII = 0x50;
constexpr uint8_t kUTF16 = 0x60;
constexpr uint8_t kUID = 0x80;
constexpr uint8_t kArray = 0xA0;
constexpr uint8_t kDict = 0xD0;
constexpr size_t kTrailerSize = 32;

// The smallest of 1, 2, 4 and 8 bytes that holds `v`.
unsigned widthFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

// Writes the low `W` bytes of `value`, most significant first, and moves
// `out` past them.
template <unsigned W>
void store(uint8_t*& out, uint64_t value) {
  for (unsigned i = 0; i < W; ++i) *out++ = static_cast<uint8_t>(value >> (8 * (W - 1 - i)));
}

// The same at a width of 1, 2, 4 or 8 bytes (widthFor's).
void putBigEndian(uint8_t*& out, uint64_t value, unsigned width) {
  switch (width) {
    case 1:
      return store<1>(out, value);
    case 2:
      return store<2>(out, value);
    case 4:
      return store<4>(out, value);
    default:
      return store<8>(out, value);
  }
}

template <unsigned W, class T>
void putRun(uint8_t*& out, std::span<const T> values) {
  for (const T v : values) store<W>(out, v);
}

// The same for each of `values`, the width chosen once for the whole run.
template <class T>
void putAll(uint8_t*& out, std::span<const T> values, unsigned width) {
  switch (width) {
    case 1:
      return putRun<1>(out, values);
    case 2:
      return putRun<2>(out, values);
    case 4:
      return putRun<4>(out, values);
    default:
      return putRun<8>(out, values);
  }
}

// The bytes of a marker for `count` (below).
size_t markerSize(uint64_t count) {
  return count < 15 ? 1 : 2 + widthFor(count);
}

// A marker: the kind with a count below 15 inline, or 15 and the count as
// an integer object after it.
void putMarker(uint8_t*& out, uint8_t type, uint64_t count) {
  if (count < 15) {
    *out++ = static_cast<uint8_t>(type | count);
    return;
  }
  *out++ = static_cast<uint8_t>(type | 0x0F);
  const unsigned width = widthFor(count);
  *out++ = static_cast<uint8_t>(kInteger | std::countr_zero(width));
  putBigEndian(out, count, width);
}

}  // namespace

ArchiveBytes::~ArchiveBytes() {
  std::free(bytes_);
}

BinaryPlistWriter::BinaryPlistWriter() {
  offsets_.reserve(kFirstObjects);
  refs_.reserve(2 * kFirstObjects);
  uids_.reserve(kFirstObjects);
  containers_.reserve(kFirstObjects / 4);
  append("bplist00", 8);
}

BinaryPlistWriter::~BinaryPlistWriter() {
  std::free(buffer_);
}

void BinaryPlistWriter::reset() {
  // An output left behind (a list never finished) is dropped: its size
  // says nothing about the next list's.
  std::free(buffer_);
  buffer_ = nullptr;
  size_ = capacity_ = 0;
  failed_ = false;
  offsets_.clear();
  containers_.clear();
  refs_.clear();
  uids_.clear();
  std::fill(keySlots_.begin(), keySlots_.end(), KeySlot{});
  keyCount_ = 0;
  keyNames_.clear();
  append("bplist00", 8);
}

uint8_t* BinaryPlistWriter::growBuffer(size_t size) {
  if (failed_) return nullptr;
  // Half as much again, or what the append needs plus room for the small
  // objects, references and offsets that usually follow a long string (4 KiB
  // and an eighth), so the string is not moved again for them. realloc: a
  // buffer large enough to be mapped on its own is remapped rather than
  // copied.
  const size_t need = size_ + size;
  const size_t want = std::max(capacity_ + capacity_ / 2, need + need / 8 + 4096);
  auto* p = static_cast<uint8_t*>(std::realloc(buffer_, want));
  if (!p) {
    failed_ = true;
    return nullptr;
  }
  buffer_ = p;
  capacity_ = want;
  uint8_t* out = buffer_ + size_;
  size_ += size;
  return out;
}

void BinaryPlistWriter::append(const void* bytes, size_t size) {
  if (uint8_t* out = grow(size); out && size) std::memcpy(out, bytes, size);
}

void BinaryPlistWriter::marker(uint8_t type, uint64_t count) {
  if (uint8_t* out = grow(markerSize(count))) putMarker(out, type, count);
}

// A marker byte and a big-endian value of `width` bytes.
void BinaryPlistWriter::scalar(uint8_t marker, uint64_t value, unsigned width) {
  if (uint8_t* out = grow(1 + width)) {
    *out++ = marker;
    putBigEndian(out, value, width);
  }
}

BinaryPlistWriter::Ref BinaryPlistWriter::add() {
  offsets_.push_back(size_);
  return static_cast<Ref>(offsets_.size() - 1);
}

BinaryPlistWriter::Ref BinaryPlistWriter::string(std::string_view utf8) {
  return string(utf8, archive::isASCII(utf8.data(), utf8.size()));
}

BinaryPlistWriter::Ref BinaryPlistWriter::string(std::string_view utf8, bool ascii) {
  const Ref ref = add();
  if (ascii) {
    if (uint8_t* out = grow(markerSize(utf8.size()) + utf8.size())) {
      putMarker(out, kASCII, utf8.size());
      if (!utf8.empty()) std::memcpy(out, utf8.data(), utf8.size());
    }
    return ref;
  }
  const size_t units = foundation::utf16Length(utf8);
  marker(kUTF16, units);
  uint8_t* out = grow(units * 2);
  if (!out) return ref;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  auto put = [&out](uint32_t unit) {
    *out++ = static_cast<uint8_t>(unit >> 8);
    *out++ = static_cast<uint8_t>(unit);
  };
  while (p < end) {
    const uint32_t cp = foundation::decodeUtf8(p, end);
    if (cp < 0x10000) {
      put(cp);
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::key(std::string_view name) {
  if (keySlots_.empty()) keySlots_.resize(kFirstKeySlots);
  const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
  const size_t mask = keySlots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const KeySlot& slot = keySlots_[i];
    if (slot.ref == kNoRef) break;
    if (slot.hash == hash && keyName(slot) == name) return slot.ref;
  }
  const bool ascii = archive::isASCII(name.data(), name.size());
  const Ref ref = string(name, ascii);
  addKey(name, ascii, hash, ref);
  return ref;
}

std::string_view BinaryPlistWriter::keyName(const KeySlot& slot) const {
  const auto* text = slot.written ? reinterpret_cast<const char*>(buffer_) : keyNames_.data();
  return {text + slot.offset, slot.length};
}

void BinaryPlistWriter::addKey(std::string_view name, bool ascii, uint32_t hash, Ref ref) {
  if (2 * (keyCount_ + 1) > keySlots_.size()) {
    // Twice the slots, every key placed again.
    std::vector<KeySlot> old(2 * keySlots_.size());
    old.swap(keySlots_);
    const size_t mask = keySlots_.size() - 1;
    for (const KeySlot& slot : old) {
      if (slot.ref == kNoRef) continue;
      size_t i = slot.hash & mask;
      while (keySlots_[i].ref != kNoRef) i = (i + 1) & mask;
      keySlots_[i] = slot;
    }
  }
  const size_t mask = keySlots_.size() - 1;
  size_t i = hash & mask;
  while (keySlots_[i].ref != kNoRef) i = (i + 1) & mask;
  // ASCII text was just written as it stands: the slot names those bytes.
  // Text written as UTF-16 (and any after memory ran out) is kept aside.
  KeySlot& slot = keySlots_[i];
  slot = {0, static_cast<uint32_t>(name.size()), hash, ref, ascii && !failed_};
  if (slot.written) {
    slot.offset = size_ - name.size();
  } else {
    slot.offset = keyNames_.size();
    keyNames_.append(name);
  }
  ++keyCount_;
}

BinaryPlistWriter::Ref BinaryPlistWriter::integer(int64_t value) {
  const Ref ref = add();
  // One, two and four bytes hold unsigned values; eight bytes a signed one.
  const auto u = static_cast<uint64_t>(value);
  const unsigned width = value < 0 ? 8 : widthFor(u);
  scalar(static_cast<uint8_t>(kInteger | std::countr_zero(width)), u, width);
  return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::real(double value) {
  const Ref ref = add();
  scalar(kReal8, std::bit_cast<uint64_t>(value), 8);
  return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::boolean(bool value) {
  const Ref ref = add();
  append(value ? &kTrue : &kFalse, 1);
  return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::data(const uint8_t* bytes, size_t size) {
  const Ref ref = add();
  marker(kData, size);
  append(bytes, size);
  return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::uid(uint64_t value) {
  if (value < uids_.size() && uids_[value] != kNoRef) return uids_[value];
  const Ref ref = add();
  const unsigned width = widthFor(value);
  scalar(static_cast<uint8_t>(kUID | (width - 1)), value, width);
  // UIDs name entries of the archive's object list, so the table stays as
  // long as that list.
  if (value < (uint64_t{1} << 32)) {
    if (value >= uids_.size()) uids_.resize(value + 1, kNoRef);
    uids_[value] = ref;
  }
  return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::reserve() {
  offsets_.push_back(kUnwritten);
  return static_cast<Ref>(offsets_.size() - 1);
}

void BinaryPlistWriter::container(Ref at, bool dict, size_t begin) {
  containers_.push_back({at, dict, begin, refs_.size() - begin});
}

void BinaryPlistWriter::setArray(Ref at, std::span<const Ref> items) {
  const size_t begin = refs_.size();
  refs_.insert(refs_.end(), items.begin(), items.end());
  container(at, false, begin);
}

void BinaryPlistWriter::setDict(Ref at, std::span<const Ref> keys, std::span<const Ref> values) {
  const size_t begin = refs_.size();
  refs_.insert(refs_.end(), keys.begin(), keys.end());
  refs_.insert(refs_.end(), values.begin(), values.end());
  container(at, true, begin);
}

void BinaryPlistWriter::setDictPairs(Ref at, std::span<const Ref> pairs) {
  const size_t begin = refs_.size();
  const size_t n = pairs.size() / 2;
  refs_.resize(begin + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    refs_[begin + i] = pairs[2 * i];
    refs_[begin + n + i] = pairs[2 * i + 1];
  }
  container(at, true, begin);
}

Result<ArchiveBytes> BinaryPlistWriter::finish(Ref top, size_t maxSize) {
  const uint64_t count = offsets_.size();
  const unsigned refWidth = widthFor(count == 0 ? 0 : count - 1);
  for (const auto& c : containers_) {
    offsets_[c.at] = size_;
    const uint64_t entries = c.dict ? c.count / 2 : c.count;
    uint8_t* out = grow(markerSize(entries) + c.count * refWidth);
    if (!out) break;
    putMarker(out, c.dict ? kDict : kArray, entries);
    putAll(out, std::span<const Ref>(refs_).subspan(c.begin, c.count), refWidth);
  }
  containers_.clear();
  refs_.clear();
  for (const uint64_t off : offsets_)
    if (off == kUnwritten) return Failure{"a container of the property list was left empty"};
  const uint64_t tableOffset = size_;
  const unsigned offsetWidth = widthFor(tableOffset);
  if (uint8_t* out = grow(count * offsetWidth))
    putAll(out, std::span<const uint64_t>(offsets_), offsetWidth);
  uint8_t trailer[kTrailerSize] = {};
  trailer[6] = static_cast<uint8_t>(offsetWidth);
  trailer[7] = static_cast<uint8_t>(refWidth);
  uint8_t* field = trailer + 8;
  putBigEndian(field, count, 8);
  putBigEndian(field, top, 8);
  putBigEndian(field, tableOffset, 8);
  append(trailer, kTrailerSize);
  if (failed_) return Failure{"out of memory writing the property list"};
  if (size_ > maxSize)
    return Failure{"archive of " + std::to_string(size_) + " bytes exceeds the limit"};
  ArchiveBytes out(buffer_, size_);
  buffer_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace korv::ipc
