// The keyed unarchiver: a checked binary property list, read in place,
// decoded under allowed-class sets into values and SecureCoding objects.
#include <cmath>
#include <limits>

#include "platform/ipc/ArchiveCoding.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

namespace archive {

// Turns the bytes of a binary property list into values, starting from named entries in its "$top"
// dictionary. open() loads the list, checks its root and sets up one DecodeContext, which later
// object decodes share for their byte budget, cycle marks, depth and failure. An object key yields
// a UID; decodeUID checks it and passes the node to decodeLeaf for inline values or to
// decodeObject for dictionaries, whose class must be in the caller's ClassSet. Custom decode
// functions receive a DictDecoder on the same context, so nested objects come back through
// decodeUID. Absent values come back empty without a failure, so callers check failed() to tell
// the two apart.
bool readInteger(Node node, int64_t& out) {
  switch (node.type()) {
    case PlistType::Integer:
      out = static_cast<int64_t>(node.integer());  // 8-byte plist integers are signed
      return true;
    case PlistType::Boolean:
      out = node.boolean() ? 1 : 0;
      return true;
    case PlistType::Real: {
      const double d = node.real();
      // Casting a double outside the int64_t range is undefined, so the bounds sit just inside
      // 2^63, about 9.223e18. Within them the cast drops the fraction: 2.9 gives 2 and -2.9 gives
      // -2.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

std::optional<uint64_t> readUID(Node node) {
  if (node.type() != PlistType::UID) return std::nullopt;
  return node.uid();
}

std::optional<std::string> readString(Node node) {
  if (node.type() != PlistType::String) return std::nullopt;
  auto s = node.string();
  if (!s || !validUTF8(s->data(), s->size())) return std::nullopt;
  return s;
}

std::optional<fnd::Data> readData(DecodeContext& ctx, Node node) {
  if (node.type() != PlistType::Data) return std::nullopt;
  const std::string_view bytes = node.data();
  // Charged before the copy, so a payload over the budget is not allocated. This refusal is
  // recorded in the context, while a node of another type returns empty with no failure.
  if (!ctx.chargeBytes(bytes.size())) return std::nullopt;
  fnd::Data d;
  d.bytes.assign(bytes.begin(), bytes.end());
  return d;
}

bool DictDecoder::containsValueForKey(std::string_view key) const {
  return static_cast<bool>(dict_.item(key));
}

int32_t DictDecoder::decodeInt32ForKey(std::string_view key) {
  int64_t v = decodeInt64ForKey(key);
  // Out of range reads as 0 instead of being cut to its low bits: 4294967297 gives 0, where a bare
  // cast would give 1.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

// A missing or unreadable value gives 0 and records no failure, so a caller that must tell it from
// a stored 0 asks containsValueForKey first.
int64_t DictDecoder::decodeInt64ForKey(std::string_view key) {
  int64_t v = 0;
  return readInteger(dict_.item(key), v) ? v : 0;
}

// Goes through the integer reading, so a Real is truncated before the test: 0.5 becomes 0 and
// reads as false, while 2 or -1 reads as true.
bool DictDecoder::decodeBoolForKey(std::string_view key) {
  return decodeInt64ForKey(key) != 0;
}

double DictDecoder::decodeDoubleForKey(std::string_view key) {
  Node node = dict_.item(key);
  // Reals are returned directly, since readInteger would drop the fraction and refuse large or
  // non-finite values.
  if (node.type() == PlistType::Real) return node.real();
  int64_t v = 0;
  return readInteger(node, v) ? static_cast<double>(v) : 0.0;
}

std::optional<fnd::Value> DictDecoder::decodeObjectForKey(std::string_view key) {
  static const ClassSet kNone;
  // Without a class set the empty one stands in, so the lack of a set means nothing is allowed
  // rather than everything.
  return decodeObjectOfClasses(classes_ ? *classes_ : kNone, key);
}

std::optional<fnd::Value> DictDecoder::decodeObjectOfClasses(const ClassSet& classes,
                                                             std::string_view key) {
  // After a failure no further object is decoded, so a decode function that carries on past an
  // empty result does no more object work.
  if (ctx_.failed()) return std::nullopt;
  // Objects are UID references; anything else under the key is a value
  // of the wrong kind and reads as absent.
  auto uid = readUID(dict_.item(key));
  if (!uid) return std::nullopt;
  return ctx_.decodeUID(*uid, classes);
}

bool DecodeContext::chargeBytes(uint64_t n) {
  // Compared before subtracting because the amounts are unsigned: a charge larger than the rest
  // would wrap bytesLeft round to a huge budget.
  if (n > bytesLeft) {
    fail("archive expands to too many bytes");
    return false;
  }
  bytesLeft -= n;
  return true;
}

// A flat charge for each decoded value, on top of its payload bytes. Results are not cached, so an
// object referenced from two places is decoded twice and pays twice; this bounds small archives
// whose references fan out.
bool DecodeContext::chargeValue() {
  if (kDecodedValueBytes > bytesLeft) {
    fail("archive expands to too many objects");
    return false;
  }
  bytesLeft -= kDecodedValueBytes;
  return true;
}

bool DecodeContext::require(const ClassSet& classes, const char* name) {
  if (classes.allows(name)) return true;
  fail(std::string("class ") + name + " is not allowed here");
  return false;
}

std::optional<std::string> DecodeContext::className(Node objectDict) {
  auto classUID = readUID(objectDict.item("$class"));
  // The range is checked on the full 64 bits before the cast below; otherwise 4294967297 would be
  // narrowed to 1 and name another object. Index 0 is the "$null" slot and cannot be a class.
  if (!classUID || *classUID == 0 || *classUID >= objectCount) return std::nullopt;
  Node cls = objects.at(static_cast<uint32_t>(*classUID));
  if (!cls || cls.type() != PlistType::Dict) return std::nullopt;
  return readString(cls.item("$classname"));
}

std::optional<fnd::Value> DecodeContext::decodeUID(uint64_t uid, const ClassSet& classes) {
  if (failed()) return std::nullopt;
  if (uid == 0) return std::nullopt;  // "$null": nil
  if (uid >= objectCount) {
    fail("reference " + std::to_string(uid) + " outside the archive's objects");
    return std::nullopt;
  }
  // Marks cover the objects on the current path, not those already seen. A to B to A fails at the
  // second A, while two siblings that both refer to B decode it one after the other.
  if (inProgress[uid]) {
    fail("reference cycle through object " + std::to_string(uid));
    return std::nullopt;
  }
  // Each level of nesting is a level of native recursion, so this limit protects the stack from
  // long chains that contain no cycle.
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return std::nullopt;
  }
  // The last check that can return early comes before the mark and the depth are set, so a refusal
  // here leaves neither behind.
  if (!chargeValue()) return std::nullopt;
  inProgress[uid] = 1;
  ++depth;
  auto out = decodeNode(objects.at(static_cast<uint32_t>(uid)), uid, classes);
  --depth;
  inProgress[uid] = 0;
  // Returned by name (moved): a conditional expression would copy the
  // value, and with it a payload string of many megabytes.
  if (failed()) return std::nullopt;
  return out;
}

std::optional<fnd::Value> DecodeContext::decodeNode(Node node, uint64_t uid,
                                                    const ClassSet& classes) {
  if (!node) {
    fail("missing object " + std::to_string(uid));
    return std::nullopt;
  }
  if (node.type() == PlistType::Dict) return decodeObject(node, uid, classes);
  return decodeLeaf(node, uid, classes);
}

// A value written inline in "$objects": text, a number or bytes.
std::optional<fnd::Value> DecodeContext::decodeLeaf(Node node, uint64_t uid,
                                                    const ClassSet& classes) {
  switch (node.type()) {
    case PlistType::String: {
      // The class is checked before the text is read, so a disallowed string is neither copied nor
      // charged for its bytes.
      if (!require(classes, kNSString)) return std::nullopt;
      auto s = readString(node);
      if (!s) {
        fail("string object " + std::to_string(uid) + " is not UTF-8 text without NUL");
        return std::nullopt;
      }
      if (!chargeBytes(s->size())) return std::nullopt;
      return fnd::Value(std::move(*s));
    }
    case PlistType::Integer:
      if (!require(classes, kNSNumber)) return std::nullopt;
      return fnd::Value(static_cast<int64_t>(node.integer()));
    case PlistType::Real:
      if (!require(classes, kNSNumber)) return std::nullopt;
      return fnd::Value(node.real());
    case PlistType::Boolean:
      if (!require(classes, kNSNumber)) return std::nullopt;
      return fnd::Value(node.boolean());
    case PlistType::Data: {
      if (!require(classes, kNSData)) return std::nullopt;
      auto d = readData(*this, node);
      // The type is already known to be Data, so an empty result means the budget ran out, and
      // chargeBytes has recorded the reason.
      if (!d) return std::nullopt;
      return fnd::Value(std::move(*d));
    }
    default:
      fail("object " + std::to_string(uid) + " has a kind keyed archives do not use");
      return std::nullopt;
  }
}

// An object entry: its class must be allowed, and decodes through the
// class's description (a custom class's decode function, or a Foundation
// class's).
std::optional<fnd::Value> DecodeContext::decodeObject(Node node, uint64_t uid,
                                                      const ClassSet& classes) {
  auto name = className(node);
  if (!name) {
    fail("object " + std::to_string(uid) + " has no valid class");
    return std::nullopt;
  }
  // The name from the archive serves as a lookup key in the caller's set, so it cannot select a
  // class the caller did not list.
  const ClassDescription* description = classes.find(*name);
  if (!description) {
    fail("class " + *name + " is not allowed here");
    return std::nullopt;
  }
  // A description that has no supportsSecureCoding function passes; one that has it must answer
  // true.
  if (description->supportsSecureCoding && !description->supportsSecureCoding()) {
    fail("class " + *name + " does not support secure coding");
    return std::nullopt;
  }
  if (description->decode) {
    // The decoder carries the same class set, so a nested decodeObjectForKey is held to the
    // classes allowed for this object.
    DictDecoder decoder(*this, node, &classes);
    auto object = description->decode(decoder);
    // Checked before the object itself: a decode function may return an object although something
    // nested failed, and that partial object is dropped here.
    if (failed()) return std::nullopt;
    if (!object) {
      fail("object of class " + *name + " could not be decoded");
      return std::nullopt;
    }
    return fnd::Value(fnd::ObjectRef(std::move(object)));
  }
  const FoundationClass* foundation = foundationClassNamed(foundationBaseClass(*name));
  if (!foundation) {
    fail("class " + *name + " has no decoder");
    return std::nullopt;
  }
  return foundation->decode(*this, node, uid, classes);
}

}  // namespace archive

// The nodes in top and ctx point at plist, so the three must live together at a fixed address;
// holding Impl through a unique_ptr keeps it when ownership moves.
struct KeyedUnarchiver::Impl {
  BinaryPlist plist;
  archive::Node top;
  archive::DecodeContext ctx;
  // decodeObjectForKey's classes: none, so every object is refused.
  const ClassSet allowed{};

  // Clears what refers to the old archive but leaves plist alone, as its storage is what the spare
  // is kept for; the next load() fills it again.
  void reset() {
    top = {};
    ctx.reset();
  }
};

// The state of the thread's last unarchiver, kept for its next one when its
// archive was small: the copy of the list and its tables keep their room,
// so a message is read without allocating for them. At most kSpareBytes a
// thread.
thread_local std::unique_ptr<KeyedUnarchiver::Impl> KeyedUnarchiver::spare_;

uint64_t decodeBudget(size_t archiveBytes) {
  // The floor gives even a tiny archive room for its values, and the rest grows linearly with its
  // size. open() refuses sizes over kMaxArchiveSize before calling this.
  return kDecodeBytesPerArchiveByte * archiveBytes + kDecodeBytesFloor;
}

namespace {

constexpr size_t kSpareBytes = 64 * 1024;

}  // namespace

void KeyedUnarchiver::keepSpare(std::unique_ptr<Impl> impl) {
  // A larger state is freed when impl goes out of scope, and any earlier spare stays in place.
  if (!impl || impl->plist.footprint() > kSpareBytes) return;
  impl->reset();
  spare_ = std::move(impl);
}

KeyedUnarchiver::KeyedUnarchiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyedUnarchiver::~KeyedUnarchiver() {
  // The spare belongs to the thread that destroys the unarchiver, which need not be the one that
  // opened it.
  keepSpare(std::move(impl_));
}

namespace {

// The checks of the archive's root dictionary; an empty text when they pass.
std::string checkRoot(archive::Node root) {
  using archive::readInteger;
  using archive::readString;
  if (root.type() != PlistType::Dict) return "archive root is not a dictionary";
  // A missing or non-string entry reads as an empty optional, which differs from the expected text
  // and so fails the same test.
  if (readString(root.item("$archiver")) != std::optional<std::string>("NSKeyedArchiver"))
    return "not an NSKeyedArchiver archive";
  archive::Node versionNode = root.item("$version");
  int64_t version = 0;
  // readInteger also accepts booleans and reals, so the type is tested as well: a version stored
  // as a real is refused even when its number matches.
  if (!readInteger(versionNode, version) || versionNode.type() != PlistType::Integer ||
      version != archive::kArchiveVersion)
    return "unsupported archive version";
  archive::Node top = root.item("$top");
  archive::Node objects = root.item("$objects");
  if (top.type() != PlistType::Dict) return "archive without $top";
  if (objects.type() != PlistType::Array || objects.size() == 0) return "archive without $objects";
  // This makes index 0 the nil slot, which lets decodeUID treat UID 0 as nil without looking at
  // the object. The size test above must come first so that there is an element 0.
  if (readString(objects.at(0)) != std::optional<std::string>("$null"))
    return "$objects does not start with $null";
  return {};
}

}  // namespace

Result<std::unique_ptr<KeyedUnarchiver>> KeyedUnarchiver::open(const uint8_t* data, size_t size) {
  if (!data || size == 0) return Failure{"empty archive"};
  if (size > kMaxArchiveSize)
    return Failure{"archive of " + std::to_string(size) + " bytes exceeds the limit"};
  // Taking the spare leaves spare_ empty, so a second unarchiver opened on this thread while the
  // first is alive gets a state of its own.
  std::unique_ptr<Impl> impl = spare_ ? std::move(spare_) : std::make_unique<Impl>();
  if (auto ok = impl->plist.load(data, size); !ok) {
    auto why = "not an acceptable binary property list: " + ok.error();
    keepSpare(std::move(impl));
    return Failure{std::move(why)};
  }

  // Wrapped before the root is checked, so that a refusal below runs the destructor and the state
  // can still become the spare.
  std::unique_ptr<KeyedUnarchiver> u(new KeyedUnarchiver(std::move(impl)));
  const archive::Node root{&u->impl_->plist, u->impl_->plist.top()};
  if (auto why = checkRoot(root); !why.empty()) return Failure{std::move(why)};

  archive::Node objects = root.item("$objects");
  auto& ctx = u->impl_->ctx;
  u->impl_->top = root.item("$top");
  ctx.objects = objects;
  ctx.objectCount = objects.size();
  // One cleared mark for each object; decodeUID indexes this table after checking the UID against
  // objectCount, so the two sizes must agree.
  ctx.inProgress.assign(ctx.objectCount, 0);
  // Proportional to the bytes the peer sent, never to the objects it
  // claims: objects stored and never referenced (filler) buy nothing.
  ctx.bytesLeft = decodeBudget(size);
  return u;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
  return static_cast<bool>(impl_->top.item(key));
}
int32_t KeyedUnarchiver::decodeInt32ForKey(std::string_view key) {
  // The decoder is a temporary made for each call; what lasts between calls, such as the budget
  // and the failure, lives in ctx.
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeInt32ForKey(key);
}
int64_t KeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeInt64ForKey(key);
}
bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeBoolForKey(key);
}
double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeDoubleForKey(key);
}
std::optional<fnd::Value> KeyedUnarchiver::decodeObjectForKey(std::string_view key) {
  return decodeObjectOfClasses(impl_->allowed, key);
}
std::optional<fnd::Value> KeyedUnarchiver::decodeObjectOfClasses(const ClassSet& classes,
                                                                 std::string_view key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &classes).decodeObjectOfClasses(classes, key);
}
// Takes no class set and records no failure: a bad reference, another type or invalid text gives
// an empty result. One reference is followed, so a UID that leads to another UID is not a string.
std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) {
  // A plain "$top" string, or a UID naming a plain string object.
  archive::Node node = impl_->top.item(key);
  if (auto uid = archive::readUID(node)) {
    if (*uid == 0 || *uid >= impl_->ctx.objectCount) return std::nullopt;
    node = impl_->ctx.objects.at(static_cast<uint32_t>(*uid));
  }
  return archive::readString(node);
}
bool KeyedUnarchiver::failed() const {
  return impl_->ctx.failed();
}
const std::string& KeyedUnarchiver::failureReason() const {
  return impl_->ctx.failure;
}

Result<fnd::Value> KeyedUnarchiver::unarchivedObjectOfClasses(const ClassSet& classes,
                                                              const uint8_t* data, size_t size) {
  auto u = open(data, size);
  if (!u) return Failure{std::move(u).error()};
  auto v = (*u)->decodeObjectOfClasses(classes, "root");
  // Tested before the value, because a failed decode also comes back empty and its recorded reason
  // would be lost. What remains empty after this is a root that is missing, not a reference, or
  // "$null".
  if ((*u)->failed()) return Failure{(*u)->failureReason()};
  if (!v) return Failure{"the archive holds no root object"};
  return std::move(*v);
}

}  // namespace korv::ipc
