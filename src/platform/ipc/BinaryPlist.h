// A structural check of a binary property list ("bplist00"), and the list
// read in place once it passes. Decoding follows object references; a small
// hostile list could nest deep enough to exhaust a stack, loop, or name a
// shared sub-tree so often that its expansion runs into gigabytes. The
// check walks the offset table and object references iteratively and
// refuses:
//   - a malformed header, trailer, offset or object marker, or an object
//     running past the offset table;
//   - a reference to no object, from any object the top object reaches
//     (objects it does not reach are never read);
//   - more objects than kMaxPlistObjects or than the list has object bytes,
//     and two offset-table entries naming the same object (both checked
//     before anything is allocated per entry);
//   - a reference cycle;
//   - container nesting deeper than kMaxPlistDepth;
//   - an expansion (each reference counted) of more than kMaxPlistNodes nodes
//     or 16 nodes per stored object, or of leaf bytes more than four times
//     the list's size plus 1 MiB.
// Object kinds a keyed archive never uses (sets, null and fill markers) are
// refused as well.
//
// Thread safety: checkBinaryPlist is a pure function; a BinaryPlist is
// read-only once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"

namespace korv::ipc {

// A keyed archive nests four container levels (root, $objects, object
// dictionary, reference array); 16 is ample.
inline constexpr int kMaxPlistDepth = 16;
// What a decoder may visit, each reference counted: 2 Mi nodes.
inline constexpr uint64_t kMaxPlistNodes = 2u * 1024u * 1024u;
// Objects in one list. The records carry a few dozen objects and RUM data
// travels as one string; 256 Ki objects still allow a parameters dictionary
// of about 100,000 entries, and cap the check's and the reader's own
// bookkeeping (48 bytes an object) at 12 MiB whatever the offset table
// claims.
inline constexpr uint64_t kMaxPlistObjects = 256u * 1024u;

// Passes, or fails with the first rule the list breaks.
Result<void> checkBinaryPlist(const uint8_t* data, size_t size);

// What an object of a checked list holds (None: no object).
enum class PlistType : uint8_t {
  None,
  Boolean,
  Integer,
  Real,
  Date,
  Data,
  String,
  UID,
  Array,
  Dict
};

// A binary property list that passed the check, read in place: a copy of
// its bytes and, per object, the kind and extent the check found; values
// are read from the bytes when asked for. Nothing is built per reference,
// so an object referenced many times is stored once.
//
// A Node names an object (kNoNode: none). The readers of a value take a
// node of that value's type (type() says which); the lookups take any node
// and answer kNoNode or 0 when it is not of their kind.
class BinaryPlist {
 public:
  using Node = uint32_t;
  static constexpr Node kNoNode = 0xFFFFFFFF;

  // Checks the list as checkBinaryPlist does, and keeps it.
  static Result<BinaryPlist> read(const uint8_t* data, size_t size);
  // The same into this object, which keeps the room its last list took;
  // on failure it holds no list.
  Result<void> load(const uint8_t* data, size_t size);
  BinaryPlist();
  BinaryPlist(BinaryPlist&&) noexcept;
  BinaryPlist& operator=(BinaryPlist&&) noexcept;
  ~BinaryPlist();

  Node top() const { return top_; }
  // Bytes this object holds on to (the list's copy and its object table).
  size_t footprint() const;
  PlistType type(Node n) const;
  // Integers of 1, 2 and 4 bytes are unsigned, of 8 bytes the bits of a
  // signed one; of 16 bytes, the low 8.
  uint64_t integer(Node n) const;
  double real(Node n) const;
  bool boolean(Node n) const;
  uint64_t uid(Node n) const;
  // ASCII as stored (unchecked), UTF-16 as UTF-8; nullopt for text holding
  // a NUL (our archiver never writes one; libplist cut such text short at
  // the NUL) and for UTF-16 with a lone surrogate.
  std::optional<std::string> string(Node n) const;
  std::string_view data(Node n) const;
  uint32_t arraySize(Node n) const;
  Node arrayItem(Node n, uint32_t i) const;
  // The value of the first entry named `key`.
  Node dictItem(Node n, std::string_view key) const;
  // A dictionary's entries in stored order: its size, the name of entry i.
  uint32_t dictSize(Node n) const;
  Node dictKey(Node n, uint32_t i) const;

  struct Obj;

 private:
  uint64_t bigEndian(uint64_t at, uint64_t width) const;
  Node child(const Obj& o, uint64_t r) const;

  std::vector<uint8_t> bytes_;
  std::vector<Obj> objs_;
  unsigned refSize_ = 1;
  Node top_ = kNoNode;
};

}  // namespace korv::ipc
