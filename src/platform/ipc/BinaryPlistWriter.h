// A writer of binary property lists ("bplist00"), fed object by object.
//
// Layout of what it writes:
//   "bplist00"                      header
//   objects, in the order written   leaves when added, containers at finish
//   offset table                    one big-endian offset per object
//   trailer (32 bytes)              5 unused bytes, sort version, offset
//                                   width, reference width, object count,
//                                   top object, offset table's offset
//
// Leaves (strings, data, numbers, UIDs) are written into the output the
// moment they are added, so a long string is copied once, straight from the
// caller's bytes. Containers are given their number first (their children
// come after them in the caller's order) and written at finish, when the
// object count, and with it the width of a reference, is known. Offsets and
// references take the smallest of 1, 2, 4 or 8 bytes that holds them.
//
// Nothing is merged except dictionary keys (names chosen by the code that
// encodes, never a peer's text) and UIDs of equal value: the list then
// expands to no more than it stores, so a reader that bounds the expansion
// of shared objects accepts whatever this writer produced.
//
// Thread safety: one writer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"

namespace korv::ipc {

// A finished property list in a buffer of its own, handed on without a copy.
class ArchiveBytes {
 public:
  ArchiveBytes(uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  ~ArchiveBytes();
  ArchiveBytes(ArchiveBytes&& o) noexcept : bytes_(o.bytes_), size_(o.size_) { o.bytes_ = nullptr; }
  ArchiveBytes& operator=(ArchiveBytes&&) = delete;
  ArchiveBytes(const ArchiveBytes&) = delete;
  ArchiveBytes& operator=(const ArchiveBytes&) = delete;
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  uint8_t* bytes_;  // from malloc
  size_t size_;
};

class BinaryPlistWriter {
 public:
  // An object's number in the list.
  using Ref = uint32_t;
  static constexpr Ref kNoRef = 0xFFFFFFFF;

  BinaryPlistWriter();
  ~BinaryPlistWriter();
  BinaryPlistWriter(const BinaryPlistWriter&) = delete;
  BinaryPlistWriter& operator=(const BinaryPlistWriter&) = delete;

  // Starts a new list, keeping the room the last one took in the writer's
  // own tables (not its output, which finish hands over).
  void reset();
  // Whether the tables are small enough to be worth keeping for another
  // list: at most this many objects or keys.
  bool small(size_t objects) const {
    return offsets_.capacity() <= objects && keySlots_.size() <= 2 * objects;
  }

  // Text that must be valid UTF-8 without NUL: ASCII as bytes, anything
  // else as UTF-16.
  Ref string(std::string_view utf8);
  // The same, when the caller already knows whether it is all ASCII.
  Ref string(std::string_view utf8, bool ascii);
  // A dictionary key; equal keys share one object.
  Ref key(std::string_view name);
  Ref integer(int64_t value);
  Ref real(double value);
  Ref boolean(bool value);
  Ref data(const uint8_t* bytes, size_t size);
  // A keyed archive's reference; equal UIDs share one object.
  Ref uid(uint64_t value);

  // A container's number, its contents given later with setArray/setDict.
  Ref reserve();
  void setArray(Ref container, std::span<const Ref> items);
  // `keys` and `values` of equal length.
  void setDict(Ref container, std::span<const Ref> keys, std::span<const Ref> values);
  // The same from one list of key, value pairs (of even length).
  void setDictPairs(Ref container, std::span<const Ref> pairs);

  size_t objectCount() const { return offsets_.size(); }

  // The list with `top` as its root; the writer is spent afterwards. Fails
  // when a reserved container was never given its contents or the list
  // would exceed `maxSize` bytes.
  Result<ArchiveBytes> finish(Ref top, size_t maxSize);

 private:
  // A container's contents: `count` references from `begin` on in refs_
  // (a dictionary's keys, then its values).
  struct Container {
    Ref at;
    bool dict;
    size_t begin;
    size_t count;
  };
  // A dictionary key written so far, found through an open-addressed table
  // (a power of two slots, at most half in use). Its name is the ASCII text
  // at `offset` in the output when `written`, else at `offset` in keyNames_.
  struct KeySlot {
    size_t offset = 0;
    uint32_t length = 0;
    uint32_t hash = 0;
    Ref ref = kNoRef;  // none: an empty slot
    bool written = false;
  };

  Ref add();
  void addKey(std::string_view name, bool ascii, uint32_t hash, Ref ref);
  std::string_view keyName(const KeySlot& slot) const;
  void container(Ref at, bool dict, size_t begin);
  void marker(uint8_t type, uint64_t count);
  void scalar(uint8_t marker, uint64_t value, unsigned width);
  void append(const void* bytes, size_t size);
  // Room for `size` more bytes at the end, or nullptr once memory ran out.
  uint8_t* grow(size_t size) {
    if (capacity_ - size_ < size) return growBuffer(size);
    uint8_t* out = buffer_ + size_;
    size_ += size;
    return out;
  }
  uint8_t* growBuffer(size_t size);

  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<uint64_t> offsets_;  // by object number; containers filled at finish
  std::vector<Container> containers_;
  std::vector<Ref> refs_;  // every container's references, in one list
  std::vector<KeySlot> keySlots_;
  size_t keyCount_ = 0;
  std::string keyNames_;   // names of keys not written as ASCII
  std::vector<Ref> uids_;  // by UID value; kNone until written
  bool failed_ = false;    // memory ran out
};

}  // namespace korv::ipc
