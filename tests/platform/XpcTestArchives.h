// Hand-built binary property lists and keyed archives for the XPC tests:
// the encoder under test never writes a cycle, a bad reference or a deep
// nesting, so hostile inputs are assembled byte by byte here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korv::test {

// A "bplist00" writer with 2-byte object references and 4-byte offsets.
class BplistBuilder {
 public:
  using Ref = uint32_t;

  Ref string(const std::string& s) {
    auto it = strings_.find(s);
    if (it != strings_.end()) return it->second;
    std::vector<uint8_t> b = marker(0x50, s.size());
    b.insert(b.end(), s.begin(), s.end());
    Ref r = add(std::move(b));
    strings_.emplace(s, r);
    return r;
  }
  Ref integer(int64_t v) {
    std::vector<uint8_t> b{0x13};
    for (int i = 7; i >= 0; --i)
      b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (i * 8)));
    return add(std::move(b));
  }
  Ref uid(uint8_t v) { return add({0x80, v}); }
  Ref data(size_t n) {
    std::vector<uint8_t> b = marker(0x40, n);
    b.resize(b.size() + n, 0xab);
    return add(std::move(b));
  }
  Ref array(const std::vector<Ref>& refs) {
    std::vector<uint8_t> b = marker(0xA0, refs.size());
    for (Ref r : refs) putRef(b, r);
    return add(std::move(b));
  }
  Ref dict(const std::vector<std::pair<std::string, Ref>>& entries) {
    std::vector<Ref> keys;
    for (const auto& e : entries) keys.push_back(string(e.first));
    std::vector<uint8_t> b = marker(0xD0, entries.size());
    for (Ref k : keys) putRef(b, k);
    for (const auto& e : entries) putRef(b, e.second);
    return add(std::move(b));
  }
  // Reserves an object to fill later (for cycles).
  Ref placeholder() { return add({}); }
  void fillArray(Ref at, const std::vector<Ref>& refs) {
    std::vector<uint8_t> b = marker(0xA0, refs.size());
    for (Ref r : refs) putRef(b, r);
    objects_[at] = std::move(b);
  }
  // Raw object bytes (malformed markers).
  Ref raw(std::vector<uint8_t> bytes) { return add(std::move(bytes)); }

  std::vector<uint8_t> build(Ref top) const {
    std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint32_t> offsets;
    for (const auto& o : objects_) {
      offsets.push_back(static_cast<uint32_t>(out.size()));
      out.insert(out.end(), o.begin(), o.end());
    }
    const uint64_t tableOffset = out.size();
    for (uint32_t off : offsets) {
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(off >> (i * 8)));
    }
    std::vector<uint8_t> trailer(32, 0);
    trailer[6] = 4;  // offset size
    trailer[7] = 2;  // reference size
    auto put64 = [&](size_t at, uint64_t v) {
      for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<uint8_t>(v >> ((7 - i) * 8));
    };
    put64(8, objects_.size());
    put64(16, top);
    put64(24, tableOffset);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }

 private:
  static std::vector<uint8_t> marker(uint8_t type, size_t count) {
    if (count < 15) return {static_cast<uint8_t>(type | count)};
    return {static_cast<uint8_t>(type | 0x0f), 0x12,
            static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
            static_cast<uint8_t>(count >> 8),  static_cast<uint8_t>(count)};
  }
  static void putRef(std::vector<uint8_t>& b, Ref r) {
    b.push_back(static_cast<uint8_t>(r >> 8));
    b.push_back(static_cast<uint8_t>(r));
  }
  Ref add(std::vector<uint8_t> bytes) {
    objects_.push_back(std::move(bytes));
    return static_cast<Ref>(objects_.size() - 1);
  }
  std::vector<std::vector<uint8_t>> objects_;
  std::map<std::string, Ref> strings_;
};

// A keyed archive assembled from plist objects: `objects` become "$objects"
// (index 0 is "$null", added here), `top` the "$top" entries.
inline std::vector<uint8_t> keyedArchive(
    BplistBuilder& b, const std::vector<BplistBuilder::Ref>& objects,
    const std::vector<std::pair<std::string, BplistBuilder::Ref>>& top,
    const std::string& archiver = "NSKeyedArchiver", int64_t version = 100000) {
  std::vector<BplistBuilder::Ref> all{b.string("$null")};
  all.insert(all.end(), objects.begin(), objects.end());
  auto root = b.dict({{"$archiver", b.string(archiver)},
                      {"$version", b.integer(version)},
                      {"$top", b.dict(top)},
                      {"$objects", b.array(all)}});
  return b.build(root);
}

// A class entry of a keyed archive.
inline BplistBuilder::Ref classEntry(BplistBuilder& b, const std::string& name) {
  return b.dict({{"$classname", b.string(name)},
                 {"$classes", b.array({b.string(name), b.string("NSObject")})}});
}

// A binary property list of `entries` offset-table entries that all name
// the same one-byte object (an empty string): the table is nearly the whole
// list, so every entry costs the sender one byte.
inline std::vector<uint8_t> aliasingPlist(size_t entries) {
  std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x50};
  const uint64_t tableOffset = out.size();
  out.resize(out.size() + entries, 8);  // 1-byte offsets, all naming offset 8
  std::vector<uint8_t> trailer(32, 0);
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // reference size
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<uint8_t>(v >> ((7 - i) * 8));
  };
  put64(8, entries);
  put64(16, 0);
  put64(24, tableOffset);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace korv::test
