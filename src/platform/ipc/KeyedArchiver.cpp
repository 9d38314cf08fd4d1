// The keyed archiver: values and SecureCoding objects into the object list
// of an NSKeyedArchiver archive, written as a binary property list by
// BinaryPlistWriter.
#include <algorithm>

#include "platform/foundation/Overloaded.h"
#include "platform/ipc/ArchiveCoding.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

namespace archive {

using korv::foundation::Overloaded;

void ObjectDict::set(Ref key, Ref value) {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it != keys.end()) {
    values[static_cast<size_t>(it - keys.begin())] = value;
    return;
  }
  keys.push_back(key);
  values.push_back(value);
}

ArchiveState::ArchiveState() {
  objects.push_back(writer.string("$null"));
  top.at = writer.reserve();
}

uint64_t ArchiveState::append(Ref object) {
  objects.push_back(object);
  return objects.size() - 1;
}

void ArchiveState::fail(const std::string& why) {
  if (error.empty()) error = why;
}

bool ArchiveState::enter() {
  if (!error.empty()) return false;
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return false;
  }
  ++depth;
  return true;
}

uint64_t ArchiveState::classUID(const std::string& name,
                                const std::vector<std::string>& hierarchy) {
  auto it = classUIDs.find(name);
  if (it != classUIDs.end()) return it->second;
  const Ref cls = writer.reserve();
  const uint64_t uid = append(cls);
  std::vector<Ref> names;
  names.reserve(hierarchy.size());
  for (const auto& c : hierarchy) names.push_back(writer.string(c));
  const Ref classes = writer.reserve();
  writer.setArray(classes, std::move(names));
  writer.setDict(cls, {writer.key("$classes"), writer.key("$classname")},
                 {classes, writer.string(name)});
  classUIDs.emplace(name, uid);
  return uid;
}

ObjectDict ArchiveState::beginObject(const std::string& className,
                                     const std::vector<std::string>& hierarchy, uint64_t& uid) {
  ObjectDict dict;
  dict.at = writer.reserve();
  uid = append(dict.at);
  dict.set(writer.key("$class"), writer.uid(classUID(className, hierarchy)));
  return dict;
}

void ArchiveState::endObject(ObjectDict&& dict) {
  writer.setDict(dict.at, std::move(dict.keys), std::move(dict.values));
}

void ArchiveState::setReferences(ObjectDict& dict, const char* key,
                                 const std::vector<uint64_t>& uids) {
  std::vector<Ref> refs;
  refs.reserve(uids.size());
  for (const uint64_t uid : uids) refs.push_back(writer.uid(uid));
  const Ref list = writer.reserve();
  writer.setArray(list, std::move(refs));
  dict.set(writer.key(key), list);
}

uint64_t ArchiveState::encodeValue(const std::optional<fnd::Value>& value) {
  return value ? encodeValue(*value) : 0;
}

uint64_t ArchiveState::encodeValue(const fnd::Value& value) {
  if (!enter()) return 0;
  struct Leave {
    ArchiveState& s;
    ~Leave() { s.leave(); }
  } leaveOnReturn{*this};

  if (const FoundationClass* cls = foundationClassOf(value)) {
    uint64_t uid = 0;
    ObjectDict dict = beginObject(cls->name, {cls->name, "NSObject"}, uid);
    cls->encode(*this, dict, value);
    endObject(std::move(dict));
    return uid;
  }
  return std::visit(
      Overloaded{
          [&](const fnd::Number& n) -> uint64_t {
            return append(std::visit(
                Overloaded{[&](bool b) { return writer.boolean(b); },
                           [&](int64_t i) { return writer.integer(i); },
                           [&](uint64_t u) { return writer.integer(static_cast<int64_t>(u)); },
                           [&](double d) { return writer.real(d); }},
                n.storage()));
          },
          [&](const std::string& s) -> uint64_t {
            const TextScan scan = scanText(s.data(), s.size());
            // (The scan stops at bytes that are not UTF-8; a NUL after them
            // still names the string's first fault.)
            if (scan.nul || (!scan.utf8 && s.find('\0') != std::string::npos)) {
              fail("string with an embedded NUL cannot be archived");
              return 0;
            }
            if (!scan.utf8) {
              fail("string that is not UTF-8 cannot be archived");
              return 0;
            }
            // Every string its own entry: a shared one would decode to more
            // than the archive holds, past the receiver's budgets.
            return append(writer.string(s, scan.ascii));
          },
          [&](const fnd::Data& d) -> uint64_t {
            return append(writer.data(d.bytes.data(), d.bytes.size()));
          },
          [&](const fnd::URL&) -> uint64_t {
            fail("NSURL is not archived by this transport");
            return 0;
          },
          [&](const fnd::ObjectRef& o) -> uint64_t {
            const auto* coding = dynamic_cast<const SecureCoding*>(o.get());
            if (!coding) {
              fail(std::string("object of class ") + (o ? o->className() : "(null)") +
                   " does not support keyed coding");
              return 0;
            }
            if (!coding->secureCodingSupported()) {
              fail("class " + coding->className() + " does not support secure coding");
              return 0;
            }
            uint64_t uid = 0;
            ObjectDict dict = beginObject(coding->className(), coding->classHierarchy(), uid);
            DictEncoder encoder(*this, dict);
            coding->encodeWithCoder(encoder);
            endObject(std::move(dict));
            return uid;
          },
          // Null, Array, Dictionary and Error are Foundation classes (above).
          [&](const auto&) -> uint64_t { return 0; }},
      value.storage());
}

uint64_t ArchiveState::encodeDictionary(const fnd::Dictionary& d) {
  if (!enter()) return 0;
  uint64_t uid = 0;
  ObjectDict dict = beginObject(kNSDictionary, {kNSDictionary, "NSObject"}, uid);
  encodeDictionaryEntries(*this, dict, d);
  endObject(std::move(dict));
  leave();
  return uid;
}

void DictEncoder::encodeInt64(int64_t value, const std::string& key) {
  dict_.set(state_.writer.key(key), state_.writer.integer(value));
}
void DictEncoder::encodeBool(bool value, const std::string& key) {
  dict_.set(state_.writer.key(key), state_.writer.boolean(value));
}
void DictEncoder::encodeDouble(double value, const std::string& key) {
  dict_.set(state_.writer.key(key), state_.writer.real(value));
}

bool DictEncoder::reserved(const std::string& key) {
  if (!key.empty() && key[0] != '$') return false;
  state_.fail("key \"" + key + "\" is reserved");  // "$class" belongs to the archive
  return true;
}

void DictEncoder::encodeObject(const std::optional<fnd::Value>& value, const std::string& key) {
  if (reserved(key)) return;
  const uint64_t uid = state_.encodeValue(value);
  dict_.set(state_.writer.key(key), state_.writer.uid(uid));
}

void DictEncoder::encodeDictionary(const fnd::Dictionary& value, const std::string& key) {
  if (reserved(key)) return;
  const uint64_t uid = state_.encodeDictionary(value);
  dict_.set(state_.writer.key(key), state_.writer.uid(uid));
}

}  // namespace archive

struct KeyedArchiver::Impl : archive::ArchiveState {};

std::vector<std::string> SecureCoding::classHierarchy() const {
  return {className(), "NSObject"};
}

KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>()) {}
KeyedArchiver::~KeyedArchiver() = default;

void KeyedArchiver::encodeInt32(int32_t value, const std::string& key) {
  archive::DictEncoder(*impl_, impl_->top).encodeInt32(value, key);
}
void KeyedArchiver::encodeInt64(int64_t value, const std::string& key) {
  archive::DictEncoder(*impl_, impl_->top).encodeInt64(value, key);
}
void KeyedArchiver::encodeBool(bool value, const std::string& key) {
  archive::DictEncoder(*impl_, impl_->top).encodeBool(value, key);
}
void KeyedArchiver::encodeDouble(double value, const std::string& key) {
  archive::DictEncoder(*impl_, impl_->top).encodeDouble(value, key);
}
void KeyedArchiver::encodeObject(const std::optional<fnd::Value>& value, const std::string& key) {
  archive::DictEncoder(*impl_, impl_->top).encodeObject(value, key);
}
void KeyedArchiver::encodeDictionary(const fnd::Dictionary& value, const std::string& key) {
  archive::DictEncoder(*impl_, impl_->top).encodeDictionary(value, key);
}

Result<std::vector<uint8_t>> KeyedArchiver::finishEncoding() {
  auto bytes = finishEncodingBytes();
  if (!bytes) return Failure{std::move(bytes).error()};
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

Result<ArchiveBytes> KeyedArchiver::finishEncodingBytes() {
  auto& s = *impl_;
  if (!s.error.empty()) return Failure{s.error};
  if (s.finished) return Failure{"the archive was already finished"};
  s.finished = true;
  auto& w = s.writer;
  const archive::Ref top = s.top.at;
  s.endObject(std::move(s.top));
  const archive::Ref objects = w.reserve();
  w.setArray(objects, std::move(s.objects));
  const archive::Ref root = w.reserve();
  w.setDict(root, {w.key("$archiver"), w.key("$objects"), w.key("$top"), w.key("$version")},
            {w.string("NSKeyedArchiver"), objects, top, w.integer(archive::kArchiveVersion)});
  // The receiver refuses a list of more objects than this; say so here
  // rather than send what cannot be read.
  if (w.objectCount() > kMaxPlistObjects)
    return Failure{"archive of " + std::to_string(w.objectCount()) + " objects exceeds the limit"};
  return w.finish(root, kMaxArchiveSize);
}

Result<std::vector<uint8_t>> KeyedArchiver::archivedDataWithRootObject(const fnd::Value& value) {
  KeyedArchiver archiver;
  archiver.encodeObject(value, "root");
  return archiver.finishEncoding();
}

}  // namespace korv::ipc
