// How the Foundation classes travel in a keyed archive: one description per
// class (NSNull, NSString, NSData, NSArray, NSDictionary, NSError) with the
// entries of its archived dictionary and their decoding.
//
//   NSArray       { "NS.objects": [UID...] }
//   NSDictionary  { "NS.keys": [UID...], "NS.objects": [UID...] }
//   NSNull        { } (only "$class")
//   NSError       { "NSDomain": UID(string), "NSCode": <integer>, "NSUserInfo": UID(dict) }
//   NSString      { "NS.string": <string> }   (decoded only: written inline)
//   NSData        { "NS.data": <data> }       (decoded only: written inline)
#include "platform/ipc/ArchiveCoding.h"

namespace korv::ipc::archive {

namespace {

std::string objectName(const char* cls, uint64_t uid) {
  return std::string(cls) + " object " + std::to_string(uid);
}

// The reference list under `key` of an NSArray/NSDictionary object.
Node referenceList(DecodeContext& ctx, Node node, const char* key, const char* cls, uint64_t uid) {
  Node a = node.item(key);
  if (!a || a.type() != PlistType::Array) {
    ctx.fail(objectName(cls, uid) + " without " + key);
    return Node{};
  }
  return a;
}

std::optional<uint64_t> referenceAt(DecodeContext& ctx, Node list, uint32_t i, const char* cls,
                                    uint64_t uid) {
  auto r = readUID(list.at(i));
  if (!r) ctx.fail(objectName(cls, uid) + " holds a non-reference");
  return r;
}

// --- NSNull

void encodeNull(ArchiveState&, ObjectDict&, const fnd::Value&) {}

std::optional<fnd::Value> decodeNull(DecodeContext&, Node, uint64_t, const ClassSet&) {
  return fnd::Value(fnd::Null{});
}

// --- NSString, NSData

std::optional<fnd::Value> decodeString(DecodeContext& ctx, Node node, uint64_t uid,
                                       const ClassSet&) {
  auto s = readString(node.item("NS.string"));
  if (!s) {
    ctx.fail(objectName(kNSString, uid) + " without NS.string");
    return std::nullopt;
  }
  if (!ctx.chargeBytes(s->size())) return std::nullopt;
  return fnd::Value(std::move(*s));
}

std::optional<fnd::Value> decodeData(DecodeContext& ctx, Node node, uint64_t uid, const ClassSet&) {
  auto d = readData(ctx, node.item("NS.data"));
  if (!d) {
    ctx.fail(objectName(kNSData, uid) + " without NS.data");
    return std::nullopt;
  }
  return fnd::Value(std::move(*d));
}

// --- NSArray

void encodeArray(ArchiveState& state, ObjectDict& dict, const fnd::Value& value) {
  auto& uids = state.elements;
  const size_t begin = uids.size();
  for (const auto& item : *value.array()) {
    const uint64_t uid = state.encodeValue(item);
    uids.push_back(uid);
  }
  state.setReferences(dict, "NS.objects", std::span<const uint64_t>(uids).subspan(begin));
  uids.resize(begin);
}

std::optional<fnd::Value> decodeArray(DecodeContext& ctx, Node node, uint64_t uid,
                                      const ClassSet& classes) {
  Node refs = referenceList(ctx, node, "NS.objects", kNSArray, uid);
  if (!refs) return std::nullopt;
  fnd::Array out;
  const uint32_t n = refs.size();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto r = referenceAt(ctx, refs, i, kNSArray, uid);
    if (!r) return std::nullopt;
    auto v = ctx.decodeUID(*r, classes);
    if (ctx.failed()) return std::nullopt;
    // An array cannot hold nil; an element that cannot be represented
    // here (a dictionary with non-string keys) is left out.
    if (v) out.push_back(std::move(*v));
  }
  return fnd::Value(std::move(out));
}

// --- NSDictionary

std::optional<fnd::Value> decodeDictionary(DecodeContext& ctx, Node node, uint64_t uid,
                                           const ClassSet& classes) {
  Node keys = referenceList(ctx, node, "NS.keys", kNSDictionary, uid);
  Node objs = keys ? referenceList(ctx, node, "NS.objects", kNSDictionary, uid) : Node{};
  if (!objs) return std::nullopt;
  const uint32_t n = keys.size();
  if (objs.size() != n) {
    ctx.fail(objectName(kNSDictionary, uid) + " with unequal keys and objects");
    return std::nullopt;
  }
  fnd::Dictionary out;
  bool representable = true;
  for (uint32_t i = 0; i < n; ++i) {
    auto kr = referenceAt(ctx, keys, i, kNSDictionary, uid);
    auto vr = kr ? referenceAt(ctx, objs, i, kNSDictionary, uid) : std::nullopt;
    if (!vr) return std::nullopt;
    auto k = ctx.decodeUID(*kr, classes);
    auto v = ctx.decodeUID(*vr, classes);
    if (ctx.failed()) return std::nullopt;
    // Keys here are strings only (as the records need). Other keys are
    // legal in an archive but cannot be represented: such a dictionary
    // reads as absent rather than with entries silently missing.
    if (!k || !k->string() || !v) {
      representable = false;
      continue;
    }
    out.insert_or_assign(*k->string(), std::move(*v));
  }
  if (!representable) return std::nullopt;
  return fnd::Value(std::move(out));
}

void encodeDictionaryValue(ArchiveState& state, ObjectDict& dict, const fnd::Value& value) {
  encodeDictionaryEntries(state, dict, *value.dictionary());
}

// --- NSError

void encodeError(ArchiveState& state, ObjectDict& dict, const fnd::Value& value) {
  const fnd::Error& e = *value.error();
  auto& w = state.writer;
  state.set(dict, w.key("NSCode"), w.integer(e.code()));
  state.set(dict, w.key("NSDomain"), w.uid(state.encodeString(e.domain())));
  state.set(dict, w.key("NSUserInfo"), w.uid(state.encodeDictionary(e.userInfo())));
}

std::optional<fnd::Value> decodeError(DecodeContext& ctx, Node node, uint64_t uid,
                                      const ClassSet& classes) {
  // NSError decodes its parts with its own classes, whatever the caller
  // allowed: a string domain and a property-list user info.
  static const ClassSet kDomainClasses{kNSString};
  static const ClassSet kUserInfoClasses{kNSString,     kNSNumber, kNSData, kNSArray,
                                         kNSDictionary, kNSNull,   kNSError};
  DictDecoder decoder(ctx, node, &classes);
  auto domain = decoder.decodeObjectOfClasses(kDomainClasses, "NSDomain");
  int64_t code = decoder.decodeInt64ForKey("NSCode");
  auto info = decoder.decodeObjectOfClasses(kUserInfoClasses, "NSUserInfo");
  if (ctx.failed()) return std::nullopt;
  if (!domain || !domain->string()) {
    ctx.fail(objectName(kNSError, uid) + " without a domain");
    return std::nullopt;
  }
  fnd::Dictionary userInfo;
  if (auto d = takeDictionary(std::move(info))) userInfo = std::move(*d);
  return fnd::Value(fnd::Error(*domain->string(), code, std::move(userInfo)));
}

const FoundationClass kClasses[] = {
    {kNSNull, encodeNull, decodeNull},
    {kNSString, nullptr, decodeString},
    {kNSData, nullptr, decodeData},
    {kNSArray, encodeArray, decodeArray},
    {kNSDictionary, encodeDictionaryValue, decodeDictionary},
    {kNSError, encodeError, decodeError},
};

}  // namespace

void encodeDictionaryEntries(ArchiveState& state, ObjectDict& dict, const fnd::Dictionary& d) {
  // Key and value UIDs in pairs, each pushed once both are written (a value
  // pushes its own elements above them while it is written).
  auto& uids = state.elements;
  const size_t begin = uids.size();
  for (const auto& [k, v] : d) {
    const uint64_t key = state.encodeString(k);
    const uint64_t object = state.encodeValue(v);
    uids.push_back(key);
    uids.push_back(object);
  }
  const std::span<const uint64_t> pairs = std::span<const uint64_t>(uids).subspan(begin);
  state.setReferences(dict, "NS.keys", pairs, 2);
  state.setReferences(dict, "NS.objects", pairs.subspan(std::min<size_t>(1, pairs.size())), 2);
  uids.resize(begin);
}

const FoundationClass* foundationClassNamed(std::string_view baseName) {
  for (const auto& c : kClasses)
    if (baseName == c.name) return &c;
  return nullptr;
}

const FoundationClass* foundationClassOf(const fnd::Value& value) {
  const char* name = nullptr;
  if (value.isNull())
    name = kNSNull;
  else if (value.array())
    name = kNSArray;
  else if (value.dictionary())
    name = kNSDictionary;
  else if (value.error())
    name = kNSError;
  return name ? foundationClassNamed(name) : nullptr;
}

}  // namespace korv::ipc::archive
