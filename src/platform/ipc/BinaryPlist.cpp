// The structural check of a binary property list (BinaryPlist.h): header
// and trailer, the object table, and the walk over the references from the
// top object. Reading values from a list that passed: BinaryPlistValues.cpp.
#include "platform/ipc/BinaryPlist.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ipc/BinaryPlistObject.h"

namespace korv::ipc {

namespace {

using namespace bplist;

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

struct Trailer {
  unsigned offsetSize = 0;
  unsigned refSize = 0;
  uint64_t numObjects = 0;
  uint64_t topObject = 0;
  uint64_t tableOffset = 0;  // also the end of the object bytes
};

using Obj = BinaryPlist::Obj;

struct List {
  const uint8_t* data;
  size_t size;
  Trailer t;
  std::vector<Obj>& objs;

  uint64_t childAt(const Obj& o, uint64_t r) const {
    // One byte a reference: lists of up to 256 objects, every message's.
    if (t.refSize == 1) return data[o.at + r];
    return readBE(data + o.at + r * t.refSize, t.refSize);
  }
};

// Header and trailer: sizes in range, and an object count the list's bytes
// and the fixed cap can hold, before anything is allocated per object.
Result<Trailer> readTrailer(const uint8_t* data, size_t size) {
  if (size < kHeaderSize + kTrailerSize + 1) return Failure{"too short"};
  if (std::memcmp(data, "bplist00", kHeaderSize) != 0) return Failure{"bad header"};
  const uint8_t* trailer = data + size - kTrailerSize;
  Trailer t;
  t.offsetSize = trailer[6];
  t.refSize = trailer[7];
  t.numObjects = readBE(trailer + 8, 8);
  t.topObject = readBE(trailer + 16, 8);
  t.tableOffset = readBE(trailer + 24, 8);
  if (t.offsetSize < 1 || t.offsetSize > 8 || t.refSize < 1 || t.refSize > 8)
    return Failure{"bad trailer sizes"};
  const uint64_t tableEnd = size - kTrailerSize;
  if (t.numObjects == 0 || t.topObject >= t.numObjects) return Failure{"bad object count"};
  if (t.tableOffset < kHeaderSize || t.tableOffset > tableEnd) return Failure{"bad offset table"};
  if (t.numObjects > (tableEnd - t.tableOffset) / t.offsetSize)
    return Failure{"offset table too short"};
  // Every object owns at least its marker byte, so a list cannot hold more
  // objects than it has object bytes, and never more than the fixed cap.
  if (t.numObjects > t.tableOffset - kHeaderSize) return Failure{"more objects than object bytes"};
  if (t.numObjects > kMaxPlistObjects) return Failure{"too many objects"};
  return t;
}

// The rule a list breaks (nullptr: none); the checks below return it
// rather than a Result, being called once an object or a reference.
using Why = const char*;

// Reads one object's marker and extent at `off`, within the object bytes.
class ObjectReader {
 public:
  ObjectReader(const List& list, uint64_t off)
      : l_(list), end_(list.t.tableOffset), pos_(off + 1), info_(list.data[off] & 0x0f) {}

  Why read(Obj& o) {
    o.info = info_;
    o.at = pos_;
    switch (o.type) {
      case kSimple:
        if (info_ != 0x8 && info_ != 0x9) return "unsupported simple object";
        return nullptr;
      case kInteger:
        if (info_ > 4 || !need(1ull << info_)) return "bad integer";
        return nullptr;
      case kReal:
        if ((info_ != 2 && info_ != 3) || !need(1ull << info_)) return "bad real";
        return nullptr;
      case kDate:
        if (info_ != 3 || !need(8)) return "bad date";
        return nullptr;
      case kData:
      case kASCII:
        return leaf(o, 1, "bad data or string");
      case kUTF16:
        return leaf(o, 2, "bad unicode string");
      case kUID:
        if (!need(info_ + 1ull)) return "bad uid";
        return nullptr;
      case kArray:
      case kDict:
        return container(o);
      default:
        return "unsupported object kind";
    }
  }

 private:
  bool need(uint64_t bytes) const { return bytes <= end_ && pos_ <= end_ - bytes; }

  // Count of a variable-size object: inline, or an integer object after the
  // marker.
  bool readCount(uint64_t& count) {
    if (info_ != 0x0f) {
      count = info_;
      return true;
    }
    if (!need(1)) return false;
    const uint8_t m = l_.data[pos_];
    if ((m >> 4) != kInteger || (m & 0x0f) > 3) return false;
    const uint64_t n = 1ull << (m & 0x0f);
    ++pos_;
    if (!need(n)) return false;
    count = readBE(l_.data + pos_, n);
    pos_ += n;
    return true;
  }

  // Data and strings: `unit` bytes a counted unit. A UTF-16 unit becomes at
  // most 3 bytes of UTF-8.
  Why leaf(Obj& o, uint64_t unit, const char* why) {
    uint64_t count = 0;
    if (!readCount(count) || count > end_ / unit || !need(count * unit)) return why;
    o.at = pos_;
    o.count = count;
    return nullptr;
  }

  Why container(Obj& o) {
    uint64_t count = 0;
    if (!readCount(count)) return "bad container count";
    const uint64_t refs = o.type == kDict ? count * 2 : count;
    const unsigned refSize = l_.t.refSize;
    if (count > end_ || refs > end_ / refSize || !need(refs * refSize))
      return "container runs past the objects";
    o.at = pos_;
    o.count = count;
    return nullptr;
  }

  const List& l_;
  const uint64_t end_;
  uint64_t pos_;
  const uint8_t info_;
};

// Every object: its offset-table entry inside the object bytes, and no two
// entries naming the same offset (that would let a table of many entries
// stand for a single stored object; no writer does it); a kind keyed
// archives use, inside the object bytes (a container's references are
// checked to be in range by the walk, as it reads them). The offsets seen take one bit per object
// byte (at most an eighth of the list's size), on the stack for a small list.
Why readObjects(List& l) {
  constexpr size_t kSmallWords = 64;  // lists of up to 4 KiB
  uint64_t small[kSmallWords] = {};
  std::vector<uint64_t> large;
  const size_t words = (l.t.tableOffset + 63) / 64;
  if (words > kSmallWords) large.assign(words, 0);
  uint64_t* seen = words > kSmallWords ? large.data() : small;
  l.objs.assign(l.t.numObjects, Obj{});
  const uint8_t* table = l.data + l.t.tableOffset;
  for (uint64_t i = 0; i < l.t.numObjects; ++i) {
    const uint64_t off = readBE(table + i * l.t.offsetSize, l.t.offsetSize);
    if (off < kHeaderSize || off >= l.t.tableOffset) return "object offset out of range";
    uint64_t& word = seen[off / 64];
    const uint64_t bit = 1ull << (off % 64);
    if (word & bit) return "two objects at one offset";
    word |= bit;
    Obj& o = l.objs[i];
    o.type = l.data[off] >> 4;
    if (Why why = ObjectReader(l, off).read(o)) return why;
  }
  return nullptr;
}

// Post-order walk from the top object with an explicit stack: colours find
// cycles, and each object's expansion (nodes, leaf bytes, depth) is computed
// once, summed into its parent's as the walk leaves it (or meets it again,
// done). References are read once each, and checked to be in range as they
// are; leaves are counted where they are met, without a frame of their own.
// The stack is never deeper than kMaxPlistDepth.
class Reachability {
 public:
  explicit Reachability(const List& l)
      : l_(l),
        seen_(table(l.t.numObjects)),
        nodeLimit_(std::min<uint64_t>(kMaxPlistNodes, 16 * l.t.numObjects + 4096)),
        byteLimit_(4ull * l.size + (1u << 20)) {}

  Why walk() {
    const uint64_t top = l_.t.topObject;
    const Obj& o = l_.objs[top];
    if (o.refCount() == 0) return nullptr;  // a lone leaf
    seen_[top].colour = kGrey;
    stack_[0] = frame(top, o);
    depth_ = 1;
    while (depth_ > 0) {
      Frame& f = stack_[depth_ - 1];
      const Obj& obj = l_.objs[f.obj];
      if (Why why = f.next < f.refs ? descend(f, obj) : finish(f)) return why;
    }
    return nullptr;
  }

 private:
  enum : uint8_t { kWhite, kGrey, kBlack };
  struct Frame {
    uint64_t obj;
    uint64_t next;  // next reference to visit
    uint64_t refs;  // of the object's references (a dictionary's keys first)
    uint64_t keys;
    uint64_t nodes;  // the expansion so far: this object and its children done
    uint64_t bytes;
    uint32_t depth;  // the deepest child done
  };
  // What the walk knows of one object once done (black).
  struct Seen {
    uint64_t nodes = 0;
    uint64_t bytes = 0;
    uint32_t depth = 0;
    uint8_t colour = kWhite;
  };

  // A container's frame, as the walk enters it.
  static Frame frame(uint64_t obj, const Obj& o) {
    return {obj, 0, o.refCount(), o.keyCount(), 1, o.leafBytes(), 0};
  }

  Why descend(Frame& f, const Obj& o) {
    const uint64_t child = l_.childAt(o, f.next++);
    if (child >= l_.t.numObjects) return "reference out of range";
    const Obj& c = l_.objs[child];
    if (f.next <= f.keys && c.type != kASCII && c.type != kUTF16)
      return "dictionary key is not a string";
    Seen& s = seen_[child];
    if (s.colour == kBlack) return add(f, s.nodes, s.bytes, s.depth);
    if (s.colour == kGrey) return "reference cycle";
    if (c.refCount() == 0) {
      s = {1, c.leafBytes(), 0, kBlack};
      return add(f, 1, s.bytes, 0);
    }
    if (depth_ >= static_cast<size_t>(kMaxPlistDepth)) return "nesting too deep";
    s.colour = kGrey;
    stack_[depth_++] = frame(child, c);  // `f` is not used after this
    return nullptr;
  }

  // All children done: the object's expansion is known; it is summed into
  // its parent's.
  Why finish(const Frame& f) {
    Seen& s = seen_[f.obj];
    s.nodes = f.nodes;
    s.bytes = f.bytes;
    s.depth = f.depth + 1;
    if (s.depth > static_cast<uint32_t>(kMaxPlistDepth)) return "nesting too deep";
    s.colour = kBlack;
    --depth_;
    if (depth_ == 0) return nullptr;
    return add(stack_[depth_ - 1], s.nodes, s.bytes, s.depth);
  }

  // A child's expansion, counted once more for this reference to it.
  Why add(Frame& f, uint64_t nodes, uint64_t bytes, uint32_t depth) {
    f.nodes += nodes;
    f.bytes += bytes;
    f.depth = std::max(f.depth, depth);
    if (f.nodes > nodeLimit_) return "expands to too many nodes";
    if (f.bytes > byteLimit_) return "expands to too many bytes";
    return nullptr;
  }

  // The walk's table: for a list of a message's size, one kept by the
  // thread for the next walk; for a larger one, its own.
  std::vector<Seen>& table(uint64_t objects) {
    constexpr uint64_t kKeptObjects = 4096;
    thread_local std::vector<Seen> kept;
    std::vector<Seen>& t = objects <= kKeptObjects ? kept : own_;
    t.assign(objects, Seen{});
    return t;
  }

  const List& l_;
  std::vector<Seen> own_;
  std::vector<Seen>& seen_;
  const uint64_t nodeLimit_;
  const uint64_t byteLimit_;
  Frame stack_[kMaxPlistDepth];
  size_t depth_ = 0;
};

}  // namespace

Result<BinaryPlist> BinaryPlist::read(const uint8_t* data, size_t size) {
  BinaryPlist plist;
  if (auto ok = plist.load(data, size); !ok) return Failure{std::move(ok).error()};
  return plist;
}

Result<void> BinaryPlist::load(const uint8_t* data, size_t size) {
  bytes_.clear();
  top_ = kNoNode;
  auto trailer = readTrailer(data, size);
  if (!trailer) return Failure{std::move(trailer).error()};
  List list{data, size, *trailer, objs_};
  Why why = readObjects(list);
  if (!why) why = Reachability(list).walk();
  if (why) {
    objs_.clear();
    return Failure{why};
  }
  bytes_.assign(data, data + size);
  refSize_ = list.t.refSize;
  top_ = static_cast<Node>(list.t.topObject);
  return {};
}

Result<void> checkBinaryPlist(const uint8_t* data, size_t size) {
  auto plist = BinaryPlist::read(data, size);
  if (!plist) return Failure{std::move(plist).error()};
  return {};
}

BinaryPlist::BinaryPlist() = default;
BinaryPlist::~BinaryPlist() = default;
BinaryPlist::BinaryPlist(BinaryPlist&&) noexcept = default;
BinaryPlist& BinaryPlist::operator=(BinaryPlist&&) noexcept = default;

size_t BinaryPlist::footprint() const {
  return bytes_.capacity() + objs_.capacity() * sizeof(Obj);
}

}  // namespace korv::ipc
