// libplist as the oracle of the in-place reader of checked binary property
// lists: a list the check accepts must read the same, node for node, as
// libplist's tree of the same bytes (libplist copies shared objects into
// each place that references them; the reader follows the references).
//
// The differences that are ours by design are reported apart, as
// `tolerated`: text holding a NUL (libplist cuts it short there) or UTF-16
// with a lone surrogate, both unreadable here, and a list libplist cannot
// parse at all (a UID above 2^32 - 1, say).
#pragma once

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ipc/BinaryPlist.h"

namespace korv::test {

struct OracleVerdict {
  bool accepted = false;  // the check accepted the list
  bool tolerated = false;
  std::string difference;  // empty: the same
};

namespace oracle {

using korv::ipc::BinaryPlist;
using korv::ipc::PlistType;

inline std::string compare(const BinaryPlist& ours, BinaryPlist::Node n, plist_t theirs,
                           bool& tolerated) {
  const std::string where = "object " + std::to_string(n) + ": ";
  if (!theirs) return where + "missing in libplist's tree";
  const plist_type t = plist_get_node_type(theirs);
  switch (ours.type(n)) {
    case PlistType::Boolean: {
      uint8_t b = 0;
      plist_get_bool_val(theirs, &b);
      if (t != PLIST_BOOLEAN || (b != 0) != ours.boolean(n)) return where + "boolean differs";
      return {};
    }
    case PlistType::Integer: {
      uint64_t u = 0;
      plist_get_uint_val(theirs, &u);
      if (t != PLIST_UINT || u != ours.integer(n)) return where + "integer differs";
      return {};
    }
    case PlistType::Real: {
      double d = 0;
      plist_get_real_val(theirs, &d);
      const double mine = ours.real(n);
      if (t != PLIST_REAL || !(d == mine || (std::isnan(d) && std::isnan(mine))))
        return where + "real differs";
      return {};
    }
    case PlistType::Date:
      return t == PLIST_DATE ? std::string() : where + "date differs";
    case PlistType::Data: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(theirs, &len);
      const auto mine = ours.data(n);
      if (t != PLIST_DATA || len != mine.size() || (len && std::memcmp(p, mine.data(), len) != 0))
        return where + "data differs";
      return {};
    }
    case PlistType::String: {
      if (t != PLIST_STRING) return where + "string differs in kind";
      const auto mine = ours.string(n);
      if (!mine) {
        tolerated = true;
        return {};
      }
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(theirs, &len);
      const std::string text(p ? p : "", len);
      if (text != *mine)
        return where + "string differs: \"" + text + "\" against \"" + *mine + "\"";
      return {};
    }
    case PlistType::UID: {
      uint64_t u = 0;
      plist_get_uid_val(theirs, &u);
      if (t != PLIST_UID || u != ours.uid(n)) return where + "uid differs";
      return {};
    }
    case PlistType::Array: {
      if (t != PLIST_ARRAY || plist_array_get_size(theirs) != ours.arraySize(n))
        return where + "array differs in size";
      for (uint32_t i = 0; i < ours.arraySize(n); ++i) {
        auto d = compare(ours, ours.arrayItem(n, i), plist_array_get_item(theirs, i), tolerated);
        if (!d.empty()) return d;
      }
      return {};
    }
    case PlistType::Dict: {
      if (t != PLIST_DICT) return where + "dictionary differs in kind";
      // A name unreadable here (a NUL in it) is one libplist reads cut
      // short, and may then find in place of another: not comparable.
      for (uint32_t k = 0; k < ours.dictSize(n); ++k) {
        if (!ours.string(ours.dictKey(n, k))) {
          tolerated = true;
          return {};
        }
      }
      // Every name looks up the same value in both. (Our names, not
      // libplist's iterator: it asserts on some lists the check accepts.)
      for (uint32_t k = 0; k < ours.dictSize(n); ++k) {
        const auto name = ours.string(ours.dictKey(n, k));
        auto d = compare(ours, ours.dictItem(n, *name), plist_dict_get_item(theirs, name->c_str()),
                         tolerated);
        if (!d.empty()) return d;
      }
      return {};
    }
    case PlistType::None:
      break;
  }
  return where + "no such object";
}

}  // namespace oracle

inline OracleVerdict compareWithLibplist(const uint8_t* data, size_t size) {
  OracleVerdict v;
  auto ours = korv::ipc::BinaryPlist::read(data, size);
  if (!ours) return v;
  v.accepted = true;
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root);
  if (!root) {
    v.tolerated = true;
    return v;
  }
  v.difference = oracle::compare(*ours, ours->top(), root, v.tolerated);
  plist_free(root);
  return v;
}

}  // namespace korv::test
