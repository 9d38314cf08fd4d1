#include "platform/xpc/BinaryPlistCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korv::xpc {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

uint64_t readBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Obj {
  uint64_t refsAt = 0;    // offset of the first reference (containers)
  uint64_t refCount = 0;  // number of references (dict: keys + values)
  uint64_t keyCount = 0;  // dict: the first keyCount references are keys
  uint64_t leafBytes = 0;
  uint8_t type = 0;
};

}  // namespace

bool checkBinaryPlist(const uint8_t* data, size_t size, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (size < kHeaderSize + kTrailerSize + 1) return refuse("too short");
  if (std::memcmp(data, "bplist00", kHeaderSize) != 0) return refuse("bad header");

  const uint8_t* trailer = data + size - kTrailerSize;
  const unsigned offsetSize = trailer[6];
  const unsigned refSize = trailer[7];
  const uint64_t numObjects = readBE(trailer + 8, 8);
  const uint64_t topObject = readBE(trailer + 16, 8);
  const uint64_t tableOffset = readBE(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
    return refuse("bad trailer sizes");
  const uint64_t tableEnd = size - kTrailerSize;
  if (numObjects == 0 || topObject >= numObjects) return refuse("bad object count");
  if (tableOffset < kHeaderSize || tableOffset > tableEnd) return refuse("bad offset table");
  if (numObjects > (tableEnd - tableOffset) / offsetSize) return refuse("offset table too short");
  // The budget comes before any allocation sized by the list: every object
  // owns at least its marker byte, so a list cannot hold more objects than
  // it has object bytes, and never more than the fixed cap.
  if (numObjects > tableOffset - kHeaderSize) return refuse("more objects than object bytes");
  if (numObjects > kMaxPlistObjects) return refuse("too many objects");

  // Two table entries naming one offset would let a table of many entries
  // stand for a single stored object; no writer does that, so it is refused.
  // One bit per object byte: at most an eighth of the list's size.
  std::vector<uint64_t> seen((tableOffset + 63) / 64, 0);
  std::vector<Obj> objs(numObjects);
  for (uint64_t i = 0; i < numObjects; ++i) {
    const uint64_t off = readBE(data + tableOffset + i * offsetSize, offsetSize);
    if (off < kHeaderSize || off >= tableOffset) return refuse("object offset out of range");
    uint64_t& word = seen[off / 64];
    const uint64_t bit = 1ull << (off % 64);
    if (word & bit) return refuse("two objects at one offset");
    word |= bit;
    const uint8_t marker = data[off];
    const uint8_t type = marker >> 4;
    const uint8_t info = marker & 0x0f;
    uint64_t pos = off + 1;
    Obj& o = objs[i];
    o.type = type;
    auto need = [&](uint64_t bytes) { return bytes <= tableOffset && pos <= tableOffset - bytes; };
    // Count of a variable-size object: inline, or an integer object after
    // the marker.
    auto readCount = [&](uint64_t& count) {
      if (info != 0x0f) {
        count = info;
        return true;
      }
      if (!need(1)) return false;
      const uint8_t m = data[pos];
      if ((m >> 4) != 0x1 || (m & 0x0f) > 3) return false;
      const uint64_t n = 1ull << (m & 0x0f);
      ++pos;
      if (!need(n)) return false;
      count = readBE(data + pos, n);
      pos += n;
      return true;
    };
    uint64_t count = 0;
    switch (type) {
      case 0x0:
        if (info != 0x8 && info != 0x9) return refuse("unsupported simple object");
        break;
      case 0x1:
        if (info > 4 || !need(1ull << info)) return refuse("bad integer");
        break;
      case 0x2:
        if ((info != 2 && info != 3) || !need(1ull << info)) return refuse("bad real");
        break;
      case 0x3:
        if (info != 3 || !need(8)) return refuse("bad date");
        break;
      case 0x4:
      case 0x5:
        if (!readCount(count) || !need(count)) return refuse("bad data or string");
        o.leafBytes = count;
        break;
      case 0x6:
        if (!readCount(count) || count > tableOffset / 2 || !need(count * 2))
          return refuse("bad unicode string");
        o.leafBytes = count * 3;  // the UTF-8 form is at most 3 bytes per unit
        break;
      case 0x8:
        if (!need(info + 1ull)) return refuse("bad uid");
        break;
      case 0xA:
      case 0xD: {
        if (!readCount(count)) return refuse("bad container count");
        const uint64_t refs = type == 0xD ? count * 2 : count;
        if (count > tableOffset || refs > tableOffset / refSize || !need(refs * refSize))
          return refuse("container runs past the objects");
        o.refsAt = pos;
        o.refCount = refs;
        o.keyCount = type == 0xD ? count : 0;
        for (uint64_t r = 0; r < refs; ++r) {
          if (readBE(data + pos + r * refSize, refSize) >= numObjects)
            return refuse("reference out of range");
        }
        break;
      }
      default:
        return refuse("unsupported object kind");
    }
  }

  // Post-order walk from the top object with explicit stacks: colours find
  // cycles, and each object's expansion (nodes, leaf bytes, depth) is
  // computed once from its children's.
  enum : uint8_t { kWhite, kGrey, kBlack };
  std::vector<uint8_t> colour(numObjects, kWhite);
  std::vector<uint64_t> nodes(numObjects, 0), bytes(numObjects, 0);
  std::vector<uint32_t> depth(numObjects, 0);
  const uint64_t nodeLimit = std::min<uint64_t>(kMaxPlistNodes, 16 * numObjects + 4096);
  const uint64_t byteLimit = 4ull * size + (1u << 20);
  struct Frame {
    uint64_t obj;
    uint64_t next;  // next reference to visit
  };
  std::vector<Frame> stack;
  stack.push_back({topObject, 0});
  colour[topObject] = kGrey;
  auto childAt = [&](const Obj& o, uint64_t r) {
    return readBE(data + o.refsAt + r * refSize, refSize);
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Obj& o = objs[f.obj];
    if (f.next < o.refCount) {
      const uint64_t child = childAt(o, f.next++);
      if (f.next <= o.keyCount && objs[child].type != 0x5 && objs[child].type != 0x6)
        return refuse("dictionary key is not a string");
      if (colour[child] == kGrey) return refuse("reference cycle");
      if (colour[child] == kWhite) {
        if (stack.size() >= static_cast<size_t>(kMaxPlistDepth)) return refuse("nesting too deep");
        colour[child] = kGrey;
        stack.push_back({child, 0});
      }
      continue;
    }
    uint64_t n = 1, b = o.leafBytes;
    uint32_t d = 0;
    for (uint64_t r = 0; r < o.refCount; ++r) {
      const uint64_t c = childAt(o, r);
      n += nodes[c];
      b += bytes[c];
      d = std::max(d, depth[c]);
      if (n > nodeLimit) return refuse("expands to too many nodes");
      if (b > byteLimit) return refuse("expands to too many bytes");
    }
    nodes[f.obj] = n;
    bytes[f.obj] = b;
    depth[f.obj] = d + (o.refCount ? 1 : 0);
    if (depth[f.obj] > static_cast<uint32_t>(kMaxPlistDepth)) return refuse("nesting too deep");
    colour[f.obj] = kBlack;
    stack.pop_back();
  }
  return true;
}

}  // namespace korv::xpc
