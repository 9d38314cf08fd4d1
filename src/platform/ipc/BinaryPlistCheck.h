// A structural check of a binary property list ("bplist00") before libplist
// parses it. libplist follows object references recursively and gives each
// reference its own copy of the referenced sub-tree, so a small hostile list
// could nest deep enough to exhaust the stack, loop, or expand a shared
// sub-tree into gigabytes. This check walks the offset table and object
// references iteratively and refuses:
//   - a malformed header, trailer, offset or object marker, or an object
//     running past the offset table;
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
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Result.h"

namespace korv::ipc {

// A keyed archive nests four container levels (root, $objects, object
// dictionary, reference array); 16 is ample.
inline constexpr int kMaxPlistDepth = 16;
// About 100 bytes of parser memory per node: 2 Mi nodes stay near 200 MiB.
inline constexpr uint64_t kMaxPlistNodes = 2u * 1024u * 1024u;
// Objects in one list. The records carry a few dozen objects and RUM data
// travels as one string; 256 Ki objects still allow a parameters dictionary
// of about 100,000 entries, and cap this check's own bookkeeping (about 60
// bytes an object) at 16 MiB whatever the offset table claims.
inline constexpr uint64_t kMaxPlistObjects = 256u * 1024u;

// Passes, or fails with the first rule the list breaks.
Result<void> checkBinaryPlist(const uint8_t* data, size_t size);

}  // namespace korv::ipc
