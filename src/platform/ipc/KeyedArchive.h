// NSKeyedArchiver-format binary property lists, written by our own
// BinaryPlistWriter and read in place once checked (BinaryPlist).
//
// Layout (the one NSKeyedArchiver produces):
//
//   { "$archiver": "NSKeyedArchiver", "$version": 100000,
//     "$top":     { <key>: <inline number> | UID(n), ... },
//     "$objects": [ "$null",                      // UID 0 is nil
//                   <string> | <number> | <data>, // plain values inline
//                   { "$class": UID(c), <key>: ..., ... },   // objects
//                   { "$classname": "NSArray", "$classes": ["NSArray", "NSObject"] },
//                   ... ] }
//
//   NSArray       { "NS.objects": [UID...] }
//   NSDictionary  { "NS.keys": [UID...], "NS.objects": [UID...] }
//   NSNull        { } (only "$class")
//   NSError       { "NSDomain": UID(string), "NSCode": <integer>, "NSUserInfo": UID(dict) }
//   NSString / NSData may also arrive as objects of class NSString,
//   NSMutableString ("NS.string") or NSData, NSMutableData ("NS.data").
//
// Hostile archives are refused, never followed: a frame over kMaxArchiveSize,
// a property list whose expansion would be far larger than its bytes (shared
// sub-trees), decoded values beyond decodeBudget (below), UID references that loop or point outside
// "$objects", object nesting deeper than kMaxObjectDepth, and any class outside the allowed set.
//
// Thread safety: an archiver or unarchiver belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/BinaryPlistWriter.h"
#include "platform/ipc/ClassSet.h"
#include "platform/ipc/SecureCoding.h"

namespace korv::ipc {

// The largest archive (and message frame) accepted or sent. RUM uploads are
// capped by the service's policy, and a 16 MiB upload must pass with room
// to spare: 64 MiB is four times that, while a hostile length prefix cannot
// make a reader allocate more.
inline constexpr size_t kMaxArchiveSize = 64u * 1024u * 1024u;

// What decoding one archive may build, each visit of an object referenced
// many times counted again: every value costs kDecodedValueBytes (a Value is
// 96 bytes, a dictionary entry with its key about 176 for its two values)
// plus the bytes of its text or data; in all at most
// kDecodeBytesPerArchiveByte times the archive's size plus kDecodeBytesFloor
// (decodeBudget). What the archiver writes stays well inside: each value it
// writes takes at least 12 bytes of the archive once there are more than
// 255 objects (its reference, its UID, the object and two offset-table
// entries), about 11 bytes of budget per byte at worst, and the floor covers
// the first few hundred values of a small archive. An archive that names
// one sub-tree many times, or that pads itself with objects nothing refers
// to, is refused when its expansion passes the budget: a frame cannot make
// the decoder build more than a small multiple of itself.
inline constexpr uint64_t kDecodedValueBytes = 128;
inline constexpr uint64_t kDecodeBytesPerArchiveByte = 16;
inline constexpr uint64_t kDecodeBytesFloor = 64u * 1024u;
uint64_t decodeBudget(size_t archiveBytes);

// Deepest object nesting accepted. The records nest at most five levels
// (request -> info -> dictionary -> array -> value); 32 leaves room for
// richer parameters and keeps the recursive decoder's stack use small.
inline constexpr int kMaxObjectDepth = 32;

class KeyedArchiver final : public KeyedEncoder {
 public:
  KeyedArchiver();
  ~KeyedArchiver() override;
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // Entries of "$top".
  void encodeInt32(int32_t value, std::string_view key) override;
  void encodeInt64(int64_t value, std::string_view key) override;
  void encodeBool(bool value, std::string_view key) override;
  void encodeDouble(double value, std::string_view key) override;
  void encodeObject(const std::optional<fnd::Value>& value, std::string_view key) override;
  void encodeDictionary(const fnd::Dictionary& value, std::string_view key) override;
  void encodeString(std::string_view value, std::string_view key) override;

  // The binary property list, or why something could not be archived.
  // Once per archiver.
  Result<std::vector<uint8_t>> finishEncoding();
  // The same, in the buffer it was written to (no copy).
  Result<ArchiveBytes> finishEncodingBytes();

  // Convenience: an archive with the value under "root".
  static Result<std::vector<uint8_t>> archivedDataWithRootObject(const fnd::Value& value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  static thread_local std::unique_ptr<Impl> spare_;
};

class KeyedUnarchiver final : public KeyedDecoder {
 public:
  // Checks the property list and keeps a copy of it; fails when it is no
  // keyed archive or breaks the size rules above.
  static Result<std::unique_ptr<KeyedUnarchiver>> open(const uint8_t* data, size_t size);
  ~KeyedUnarchiver() override;

  // Entries of "$top". decodeObjectForKey allows no class: every object is
  // refused (objects are read with decodeObjectOfClasses).
  bool containsValueForKey(std::string_view key) const override;
  int32_t decodeInt32ForKey(std::string_view key) override;
  int64_t decodeInt64ForKey(std::string_view key) override;
  bool decodeBoolForKey(std::string_view key) override;
  double decodeDoubleForKey(std::string_view key) override;
  std::optional<fnd::Value> decodeObjectForKey(std::string_view key) override;
  bool failed() const override;

  // decodeObjectOfClasses:forKey: the object's whole graph must use classes
  // of `classes`.
  std::optional<fnd::Value> decodeObjectOfClasses(const ClassSet& classes, std::string_view key);
  // A "$top" entry that must be a plain string (not an object); nullopt otherwise.
  std::optional<std::string> decodeStringForKey(std::string_view key);
  // Why the archive was refused (empty while failed() is false).
  const std::string& failureReason() const;

  // Convenience: the value under "root"; fails when it is absent or the
  // archive is refused.
  static Result<fnd::Value> unarchivedObjectOfClasses(const ClassSet& classes, const uint8_t* data,
                                                      size_t size);

 private:
  struct Impl;
  explicit KeyedUnarchiver(std::unique_ptr<Impl> impl);
  // Keeps `impl` as the thread's spare when it is small.
  static void keepSpare(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  static thread_local std::unique_ptr<Impl> spare_;
};

}  // namespace korv::ipc
