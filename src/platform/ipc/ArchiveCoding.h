// What the keyed archiver, the keyed unarchiver and the Foundation classes'
// coding share inside the platform layer: the archiver's state (objects
// written so far, class entries, the first error), the unarchiver's decode
// context (the parsed "$objects", the allowed classes, the budgets), and the
// table of Foundation class descriptions that both consult.
//
// Thread safety: every structure here belongs to one archiver or
// unarchiver, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/BinaryPlistWriter.h"
#include "platform/ipc/ClassSet.h"
#include "platform/ipc/SecureCoding.h"

namespace korv::ipc::archive {

using Ref = BinaryPlistWriter::Ref;

// "$version" of the archives written and accepted.
inline constexpr int64_t kArchiveVersion = 100000;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(const char* s, size_t n);

// One pass over a text: whether it is strict UTF-8 (as above), whether it
// is all ASCII, and whether it holds a NUL (both meaningful only while
// `utf8` holds).
struct TextScan {
  bool utf8 = true;
  bool ascii = false;
  bool nul = false;
};
TextScan scanText(const char* s, size_t n);
// Whether the text is all ASCII (the same word-wise run as scanText).
bool isASCII(const char* s, size_t n);

// ---------------------------------------------------------------------------
// Encoding

// One archived object's dictionary while its keys are written. Its (key,
// value) pairs sit on the archiver's entry stack from `begin` on, above the
// pairs of the objects that enclose it: an object is finished before its
// parent sets the key that refers to it, so the stack holds the open
// objects' entries, innermost last, without a list of its own per object.
struct ObjectDict {
  Ref at = 0;
  size_t begin = 0;
  size_t outer = 0;  // `begin` of the enclosing open object
};

struct ArchiveState {
  BinaryPlistWriter writer;
  std::vector<Ref> objects;  // "$objects", by UID
  std::vector<Ref> entries;  // key, value pairs of the open objects
  // UIDs of the elements of the arrays and dictionaries being written, in
  // the same way: an element's own elements go above and are gone again
  // when it is done.
  std::vector<uint64_t> elements;
  std::vector<Ref> scratch;  // a list being handed to the writer
  ObjectDict top;            // "$top", open until the archive is finished
  size_t innermost = 0;      // `begin` of the innermost open object
  // One class entry per class name; a handful of classes an archive.
  std::vector<std::pair<std::string, uint64_t>> classUIDs;
  std::string error;
  int depth = 0;
  bool finished = false;

  ArchiveState();
  // Empties the state for a new archive, keeping the room its lists took.
  void reset();
  // Whether the lists are small enough to keep for another archive: those
  // of an archive of at most `maxObjects` objects. The writer's tables bound
  // the rest (every entry, element and "$objects" item is one of its
  // objects or a reference to one).
  bool small(size_t maxObjects) const { return writer.small(maxObjects); }
  // "$null" and "$top": what every archive begins with.
  void start();
  uint64_t append(Ref object);
  void fail(const std::string& why);
  // An object entry of class `className`: takes its UID first, as
  // NSKeyedArchiver numbers an object before its children and its class;
  // the class entry is written on the class's first use, with the names of
  // `hierarchy()` (called only then). endObject writes its dictionary.
  template <class Hierarchy>
  ObjectDict beginObject(std::string_view className, const Hierarchy& hierarchy, uint64_t& uid) {
    ObjectDict dict = openObject(uid);
    uint64_t cls = 0;
    if (!knownClass(className, cls)) cls = addClass(className, hierarchy());
    setClass(dict, cls);
    return dict;
  }
  ObjectDict openObject(uint64_t& uid);
  bool knownClass(std::string_view name, uint64_t& uid) const;
  uint64_t addClass(std::string_view name, const std::vector<std::string>& hierarchy);
  void setClass(const ObjectDict& dict, uint64_t classUID);
  void endObject(ObjectDict& dict);
  // A key of the innermost open object. Written twice, a key keeps its last
  // value, as a dictionary does; keys are shared objects, so equal keys have
  // equal references.
  void set(const ObjectDict& dict, Ref key, Ref value);
  // "NS.objects"-style lists: the references to the UIDs uids[0],
  // uids[stride], ... stored as a list under `key`.
  void setReferences(ObjectDict& dict, const char* key, std::span<const uint64_t> uids,
                     size_t stride = 1);

  uint64_t encodeValue(const std::optional<fnd::Value>& value);
  uint64_t encodeValue(const fnd::Value& value);
  // A dictionary held outside a Value, as an object of its own.
  uint64_t encodeDictionary(const fnd::Dictionary& d);
  // encodeValue of a string, without a Value made for it.
  uint64_t encodeString(std::string_view s);
  // A text entry in "$objects" (after enter()).
  uint64_t textEntry(std::string_view s);
  // False (and the archive failed) past the nesting bound.
  bool enter();
  void leave() { --depth; }
};

// Writes keys into one object's dictionary (a SecureCoding object's
// encodeWithCoder:, a Foundation object, or "$top").
class DictEncoder final : public KeyedEncoder {
 public:
  DictEncoder(ArchiveState& state, ObjectDict& dict) : state_(state), dict_(dict) {}
  void encodeInt32(int32_t value, std::string_view key) override { encodeInt64(value, key); }
  void encodeInt64(int64_t value, std::string_view key) override;
  void encodeBool(bool value, std::string_view key) override;
  void encodeDouble(double value, std::string_view key) override;
  void encodeObject(const std::optional<fnd::Value>& value, std::string_view key) override;
  void encodeDictionary(const fnd::Dictionary& value, std::string_view key) override;
  void encodeString(std::string_view value, std::string_view key) override;

 private:
  bool reserved(std::string_view key);
  // Names object `uid` under `key` in the dictionary.
  void setObject(std::string_view key, uint64_t uid);
  ArchiveState& state_;
  ObjectDict& dict_;
};

// ---------------------------------------------------------------------------
// Decoding

// One object of the checked list being decoded (or none: false).
struct Node {
  const BinaryPlist* plist = nullptr;
  BinaryPlist::Node index = BinaryPlist::kNoNode;

  explicit operator bool() const { return plist && index != BinaryPlist::kNoNode; }
  PlistType type() const { return *this ? plist->type(index) : PlistType::None; }
  // A dictionary's entry, an array's element, an array's size: none or 0
  // for another kind of object.
  Node item(std::string_view key) const {
    return *this ? Node{plist, plist->dictItem(index, key)} : Node{};
  }
  Node at(uint32_t i) const { return *this ? Node{plist, plist->arrayItem(index, i)} : Node{}; }
  uint32_t size() const { return *this ? plist->arraySize(index) : 0; }
  // The value, for a node of its type.
  uint64_t integer() const { return plist->integer(index); }
  double real() const { return plist->real(index); }
  bool boolean() const { return plist->boolean(index); }
  uint64_t uid() const { return plist->uid(index); }
  std::optional<std::string> string() const { return plist->string(index); }
  std::string_view data() const { return plist->data(index); }
};

struct DecodeContext {
  Node objects;  // "$objects"
  uint32_t objectCount = 0;
  std::vector<uint8_t> inProgress;  // UIDs on the current decoding path
  int depth = 0;
  // What the decoded values may still take (decodeBudget, KeyedArchive.h):
  // every value visited costs kDecodedValueBytes and its text or data its
  // length, each visit of a shared object counted again.
  uint64_t bytesLeft = 0;
  std::string failure;

  // Empties the context for another archive, keeping its room.
  void reset() {
    objects = {};
    objectCount = 0;
    inProgress.clear();
    depth = 0;
    bytesLeft = 0;
    failure.clear();
  }
  void fail(const std::string& why) {
    if (failure.empty()) failure = why;
  }
  bool failed() const { return !failure.empty(); }
  // False (and the archive refused) when `n` more decoded bytes would
  // exceed the budget.
  bool chargeBytes(uint64_t n);
  // The same for one more value (kDecodedValueBytes).
  bool chargeValue();
  // False (and the archive refused) unless `classes` admits `name`.
  bool require(const ClassSet& classes, const char* name);

  std::optional<fnd::Value> decodeUID(uint64_t uid, const ClassSet& classes);
  std::optional<fnd::Value> decodeNode(Node node, uint64_t uid, const ClassSet& classes);
  std::optional<fnd::Value> decodeLeaf(Node node, uint64_t uid, const ClassSet& classes);
  std::optional<fnd::Value> decodeObject(Node node, uint64_t uid, const ClassSet& classes);
  std::optional<std::string> className(Node objectDict);
};

// A KeyedDecoder over one archived object's dictionary (or "$top").
class DictDecoder final : public KeyedDecoder {
 public:
  DictDecoder(DecodeContext& ctx, Node dict, const ClassSet* classes)
      : ctx_(ctx), dict_(dict), classes_(classes) {}
  bool containsValueForKey(std::string_view key) const override;
  int32_t decodeInt32ForKey(std::string_view key) override;
  int64_t decodeInt64ForKey(std::string_view key) override;
  bool decodeBoolForKey(std::string_view key) override;
  double decodeDoubleForKey(std::string_view key) override;
  std::optional<fnd::Value> decodeObjectForKey(std::string_view key) override;
  std::optional<fnd::Value> decodeObjectOfClasses(const ClassSet& classes, std::string_view key);
  bool failed() const override { return ctx_.failed(); }

 private:
  DecodeContext& ctx_;
  Node dict_;
  const ClassSet* classes_;
};

bool readInteger(Node node, int64_t& out);
std::optional<uint64_t> readUID(Node node);
// A string node's text; nullopt for another kind, or text that is not
// UTF-8 or holds a NUL.
std::optional<std::string> readString(Node node);
// A data node's bytes, charged to the context's byte budget.
std::optional<fnd::Data> readData(DecodeContext& ctx, Node node);

// ---------------------------------------------------------------------------
// Foundation classes

// How one Foundation class travels: the entries of its archived dictionary
// (after "$class") and how they decode. A class that is only ever decoded
// (NSString and NSData objects: this archiver writes text and bytes inline)
// has no encode function.
struct FoundationClass {
  const char* name;
  void (*encode)(ArchiveState& state, ObjectDict& dict, const fnd::Value& value);
  std::optional<fnd::Value> (*decode)(DecodeContext& ctx, Node node, uint64_t uid,
                                      const ClassSet& classes);
};

// The description of an immutable Foundation class name ("NSArray"), or
// nullptr.
const FoundationClass* foundationClassNamed(std::string_view baseName);
// The description a value archives as an object under (NSNull, NSArray,
// NSDictionary, NSError), or nullptr for inline values and other objects.
const FoundationClass* foundationClassOf(const fnd::Value& value);
// The entries of an NSDictionary object.
void encodeDictionaryEntries(ArchiveState& state, ObjectDict& dict, const fnd::Dictionary& d);

}  // namespace korv::ipc::archive
