// The keyed unarchiver: a checked binary property list, parsed by libplist,
// decoded under allowed-class sets into values and SecureCoding objects.
#include <plist/plist.h>

#include <cmath>
#include <limits>

#include "platform/ipc/ArchiveCoding.h"
#include "platform/ipc/BinaryPlistCheck.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

namespace archive {

namespace {

// Owns a plist node tree.
struct PlistDeleter {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};

}  // namespace

using PlistPtr = std::unique_ptr<void, PlistDeleter>;

bool readInteger(plist_t node, int64_t& out) {
  if (!node) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      out = static_cast<int64_t>(u);  // 8-byte plist integers are signed
      return true;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = b ? 1 : 0;
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

std::optional<uint64_t> readUID(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UID) return std::nullopt;
  uint64_t uid = 0;
  plist_get_uid_val(node, &uid);
  return uid;
}

std::optional<std::string> readString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (!p) return std::string();
  if (!validUTF8(p, len)) return std::nullopt;
  return std::string(p, len);
}

std::optional<fnd::Data> readData(DecodeContext& ctx, plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_data_ptr(node, &len);
  if (!ctx.chargeBytes(len)) return std::nullopt;
  fnd::Data d;
  if (p && len)
    d.bytes.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + len);
  return d;
}

bool DictDecoder::containsValueForKey(const std::string& key) const {
  return plist_dict_get_item(dict_, key.c_str()) != nullptr;
}

int32_t DictDecoder::decodeInt32ForKey(const std::string& key) {
  int64_t v = decodeInt64ForKey(key);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

int64_t DictDecoder::decodeInt64ForKey(const std::string& key) {
  int64_t v = 0;
  return readInteger(plist_dict_get_item(dict_, key.c_str()), v) ? v : 0;
}

bool DictDecoder::decodeBoolForKey(const std::string& key) {
  return decodeInt64ForKey(key) != 0;
}

double DictDecoder::decodeDoubleForKey(const std::string& key) {
  plist_t node = plist_dict_get_item(dict_, key.c_str());
  if (node && plist_get_node_type(node) == PLIST_REAL) {
    double d = 0;
    plist_get_real_val(node, &d);
    return d;
  }
  int64_t v = 0;
  return readInteger(node, v) ? static_cast<double>(v) : 0.0;
}

std::optional<fnd::Value> DictDecoder::decodeObjectForKey(const std::string& key) {
  static const ClassSet kNone;
  return decodeObjectOfClasses(classes_ ? *classes_ : kNone, key);
}

std::optional<fnd::Value> DictDecoder::decodeObjectOfClasses(const ClassSet& classes,
                                                             const std::string& key) {
  if (ctx_.failed()) return std::nullopt;
  // Objects are UID references; anything else under the key is a value
  // of the wrong kind and reads as absent.
  auto uid = readUID(plist_dict_get_item(dict_, key.c_str()));
  if (!uid) return std::nullopt;
  return ctx_.decodeUID(*uid, classes);
}

bool DecodeContext::chargeBytes(uint64_t n) {
  if (n > bytesLeft) {
    fail("archive expands to too many bytes");
    return false;
  }
  bytesLeft -= n;
  return true;
}

bool DecodeContext::require(const ClassSet& classes, const char* name) {
  if (classes.allows(name)) return true;
  fail(std::string("class ") + name + " is not allowed here");
  return false;
}

std::optional<std::string> DecodeContext::className(plist_t objectDict) {
  auto classUID = readUID(plist_dict_get_item(objectDict, "$class"));
  if (!classUID || *classUID == 0 || *classUID >= objectCount) return std::nullopt;
  plist_t cls = plist_array_get_item(objects, static_cast<uint32_t>(*classUID));
  if (!cls || plist_get_node_type(cls) != PLIST_DICT) return std::nullopt;
  return readString(plist_dict_get_item(cls, "$classname"));
}

std::optional<fnd::Value> DecodeContext::decodeUID(uint64_t uid, const ClassSet& classes) {
  if (failed()) return std::nullopt;
  if (uid == 0) return std::nullopt;  // "$null": nil
  if (uid >= objectCount) {
    fail("reference " + std::to_string(uid) + " outside the archive's objects");
    return std::nullopt;
  }
  if (inProgress[uid]) {
    fail("reference cycle through object " + std::to_string(uid));
    return std::nullopt;
  }
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return std::nullopt;
  }
  if (visitsLeft == 0) {
    fail("archive expands to too many objects");
    return std::nullopt;
  }
  --visitsLeft;
  inProgress[uid] = 1;
  ++depth;
  auto out = decodeNode(plist_array_get_item(objects, static_cast<uint32_t>(uid)), uid, classes);
  --depth;
  inProgress[uid] = 0;
  // Returned by name (moved): a conditional expression would copy the
  // value, and with it a payload string of many megabytes.
  if (failed()) return std::nullopt;
  return out;
}

std::optional<fnd::Value> DecodeContext::decodeNode(plist_t node, uint64_t uid,
                                                    const ClassSet& classes) {
  if (!node) {
    fail("missing object " + std::to_string(uid));
    return std::nullopt;
  }
  if (plist_get_node_type(node) == PLIST_DICT) return decodeObject(node, uid, classes);
  return decodeLeaf(node, uid, classes);
}

// A value written inline in "$objects": text, a number or bytes.
std::optional<fnd::Value> DecodeContext::decodeLeaf(plist_t node, uint64_t uid,
                                                    const ClassSet& classes) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      if (!require(classes, kNSString)) return std::nullopt;
      auto s = readString(node);
      if (!s) {
        fail("string object " + std::to_string(uid) + " is not UTF-8");
        return std::nullopt;
      }
      if (!chargeBytes(s->size())) return std::nullopt;
      return fnd::Value(std::move(*s));
    }
    case PLIST_UINT: {
      if (!require(classes, kNSNumber)) return std::nullopt;
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return fnd::Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      if (!require(classes, kNSNumber)) return std::nullopt;
      double d = 0;
      plist_get_real_val(node, &d);
      return fnd::Value(d);
    }
    case PLIST_BOOLEAN: {
      if (!require(classes, kNSNumber)) return std::nullopt;
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return fnd::Value(b != 0);
    }
    case PLIST_DATA: {
      if (!require(classes, kNSData)) return std::nullopt;
      auto d = readData(*this, node);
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
std::optional<fnd::Value> DecodeContext::decodeObject(plist_t node, uint64_t uid,
                                                      const ClassSet& classes) {
  auto name = className(node);
  if (!name) {
    fail("object " + std::to_string(uid) + " has no valid class");
    return std::nullopt;
  }
  const ClassDescription* description = classes.find(*name);
  if (!description) {
    fail("class " + *name + " is not allowed here");
    return std::nullopt;
  }
  if (description->supportsSecureCoding && !description->supportsSecureCoding()) {
    fail("class " + *name + " does not support secure coding");
    return std::nullopt;
  }
  if (description->decode) {
    DictDecoder decoder(*this, node, &classes);
    auto object = description->decode(decoder);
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

struct KeyedUnarchiver::Impl {
  archive::PlistPtr root;
  plist_t top = nullptr;
  archive::DecodeContext ctx;
  ClassSet allowed;
};

KeyedUnarchiver::KeyedUnarchiver() : impl_(std::make_unique<Impl>()) {}
KeyedUnarchiver::~KeyedUnarchiver() = default;

namespace {

// The checks of the archive's root dictionary; an empty text when they pass.
std::string checkRoot(plist_t root) {
  using archive::readInteger;
  using archive::readString;
  if (!root || plist_get_node_type(root) != PLIST_DICT) return "archive root is not a dictionary";
  if (readString(plist_dict_get_item(root, "$archiver")) !=
      std::optional<std::string>("NSKeyedArchiver"))
    return "not an NSKeyedArchiver archive";
  plist_t versionNode = plist_dict_get_item(root, "$version");
  int64_t version = 0;
  if (!readInteger(versionNode, version) || plist_get_node_type(versionNode) != PLIST_UINT ||
      version != archive::kArchiveVersion)
    return "unsupported archive version";
  plist_t top = plist_dict_get_item(root, "$top");
  plist_t objects = plist_dict_get_item(root, "$objects");
  if (!top || plist_get_node_type(top) != PLIST_DICT) return "archive without $top";
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0)
    return "archive without $objects";
  if (readString(plist_array_get_item(objects, 0)) != std::optional<std::string>("$null"))
    return "$objects does not start with $null";
  return {};
}

}  // namespace

Result<std::unique_ptr<KeyedUnarchiver>> KeyedUnarchiver::open(const uint8_t* data, size_t size) {
  if (!data || size == 0) return Failure{"empty archive"};
  if (size > kMaxArchiveSize)
    return Failure{"archive of " + std::to_string(size) + " bytes exceeds the limit"};
  // libplist follows references recursively and copies shared sub-trees;
  // check the structure before it does.
  if (auto checked = checkBinaryPlist(data, size); !checked)
    return Failure{"not an acceptable binary property list: " + checked.error()};

  std::unique_ptr<KeyedUnarchiver> u(new KeyedUnarchiver());
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root);
  u->impl_->root.reset(root);
  if (auto why = checkRoot(root); !why.empty()) return Failure{std::move(why)};

  plist_t objects = plist_dict_get_item(root, "$objects");
  auto& ctx = u->impl_->ctx;
  u->impl_->top = plist_dict_get_item(root, "$top");
  ctx.objects = objects;
  ctx.objectCount = plist_array_get_size(objects);
  ctx.inProgress.assign(ctx.objectCount, 0);
  // Generous for archives that share class entries, far too small for one
  // that multiplies a sub-tree by referencing it repeatedly.
  ctx.visitsLeft = 8ull * ctx.objectCount + 1024;
  ctx.bytesLeft = 4ull * size + (1u << 20);
  return u;
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
  return plist_dict_get_item(impl_->top, key.c_str()) != nullptr;
}
int32_t KeyedUnarchiver::decodeInt32ForKey(const std::string& key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeInt32ForKey(key);
}
int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeInt64ForKey(key);
}
bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeBoolForKey(key);
}
double KeyedUnarchiver::decodeDoubleForKey(const std::string& key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeDoubleForKey(key);
}
std::optional<fnd::Value> KeyedUnarchiver::decodeObjectForKey(const std::string& key) {
  return decodeObjectOfClasses(impl_->allowed, key);
}
std::optional<fnd::Value> KeyedUnarchiver::decodeObjectOfClasses(const ClassSet& classes,
                                                                 const std::string& key) {
  return archive::DictDecoder(impl_->ctx, impl_->top, &classes).decodeObjectOfClasses(classes, key);
}
std::optional<std::string> KeyedUnarchiver::decodeStringForKey(const std::string& key) {
  // A plain "$top" string, or a UID naming a plain string object.
  plist_t node = plist_dict_get_item(impl_->top, key.c_str());
  if (auto uid = archive::readUID(node)) {
    if (*uid == 0 || *uid >= impl_->ctx.objectCount) return std::nullopt;
    node = plist_array_get_item(impl_->ctx.objects, static_cast<uint32_t>(*uid));
  }
  return archive::readString(node);
}
bool KeyedUnarchiver::failed() const {
  return impl_->ctx.failed();
}
void KeyedUnarchiver::setAllowedClasses(ClassSet classes) {
  impl_->allowed = std::move(classes);
}
const std::string& KeyedUnarchiver::failureReason() const {
  return impl_->ctx.failure;
}

Result<fnd::Value> KeyedUnarchiver::unarchivedObjectOfClasses(const ClassSet& classes,
                                                              const uint8_t* data, size_t size) {
  auto u = open(data, size);
  if (!u) return Failure{std::move(u).error()};
  auto v = (*u)->decodeObjectOfClasses(classes, "root");
  if ((*u)->failed()) return Failure{(*u)->failureReason()};
  if (!v) return Failure{"the archive holds no root object"};
  return std::move(*v);
}

}  // namespace korv::ipc
