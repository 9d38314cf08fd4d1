// The keyed archiver: values and SecureCoding objects into the object list
// of an NSKeyedArchiver archive, written as a binary property list by
// BinaryPlistWriter.
#include <cassert>
#include <span>

#include "platform/foundation/Overloaded.h"
#include "platform/ipc/ArchiveCoding.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

namespace archive {

using korv::foundation::Overloaded;

namespace {

// What gives a Foundation class's "$classes" when its entry is written.
auto foundationHierarchy(const char* name) {
  return [name] { return std::vector<std::string>{name, "NSObject"}; };
}

}  // namespace

// Room for a small message up front, so that the lists seldom grow while it is encoded; larger
// archives still grow them.
ArchiveState::ArchiveState() {
  objects.reserve(32);
  entries.reserve(32);
  elements.reserve(32);
  scratch.reserve(32);
  classUIDs.reserve(4);
  start();
}

// The lists hold Refs into the writer, so they must be emptied together with it. clear() keeps
// their capacity, which is what makes a reused state cheap. start() comes last because it writes
// the first entries of the new archive.
void ArchiveState::reset() {
  writer.reset();
  objects.clear();
  entries.clear();
  elements.clear();
  top = {};
  innermost = 0;
  classUIDs.clear();
  error.clear();
  depth = 0;
  finished = false;
  start();
}

// "$null" has to be the first entry: a UID is an index into this list, and 0 stands for nil
// throughout the encoder. "$top" gets its place now but is filled in by finishEncodingBytes, once
// its keys are known.
void ArchiveState::start() {
  objects.push_back(writer.string("$null"));
  top.at = writer.reserve();
}

// The UID is the object's index in "$objects". With "$null" at 0, the first object appended gets
// 1.
uint64_t ArchiveState::append(Ref object) {
  objects.push_back(object);
  return objects.size() - 1;
}

// Keeps the first reason; later failures are often just its consequences. Encoding calls return no
// status, so the error stays here until finishEncodingBytes reports it.
void ArchiveState::fail(const std::string& why) {
  if (error.empty()) error = why;
}

// A refused entry leaves depth unchanged, so leave() must be called only after true. With a limit
// of 32, the 32nd nested level is accepted and the 33rd fails. Once an error is set nothing more
// is entered, which ends the recursion early.
bool ArchiveState::enter() {
  if (!error.empty()) return false;
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return false;
  }
  ++depth;
  return true;
}

// Open objects share one stack, entries, holding key and value Refs alternately. begin marks where
// this object's pairs start, and outer remembers the enclosing object's start for endObject. If
// the parent has two pairs so far, the child begins at 4. The UID is given before the contents are
// encoded, so an object precedes its children in "$objects".
ObjectDict ArchiveState::openObject(uint64_t& uid) {
  ObjectDict dict{writer.reserve(), entries.size(), innermost};
  uid = append(dict.at);
  innermost = dict.begin;
  return dict;
}

// A plain scan is enough for the few classes of an archive. uid is left alone when the name is not
// found.
bool ArchiveState::knownClass(std::string_view name, uint64_t& uid) const {
  for (const auto& [n, u] : classUIDs) {
    if (n == name) {
      uid = u;
      return true;
    }
  }
  return false;
}

// The class entry takes its UID first and is filled in afterwards. The names in "$classes" are
// referenced directly from the array, so they take no UID of their own. Recording the UID lets
// knownClass find it for later objects of the same class.
uint64_t ArchiveState::addClass(std::string_view name, const std::vector<std::string>& hierarchy) {
  const Ref cls = writer.reserve();
  const uint64_t uid = append(cls);
  scratch.clear();
  for (const auto& c : hierarchy) scratch.push_back(writer.string(c));
  const Ref classes = writer.reserve();
  writer.setArray(classes, scratch);
  const Ref values[] = {classes, writer.string(name)};
  const Ref keys[] = {writer.key("$classes"), writer.key("$classname")};
  writer.setDict(cls, keys, values);
  classUIDs.emplace_back(std::string(name), uid);
  return uid;
}

void ArchiveState::setClass(const ObjectDict& dict, uint64_t classUID) {
  const Ref value = writer.uid(classUID);
  set(dict, writer.key("$class"), value);
}

// Objects close in the reverse order of opening. The pairs from begin to the end of the stack
// belong to this object; cutting them off leaves the parent's pairs on top again, ready for more.
// A child that began at 4 shrinks the stack back to 4.
void ArchiveState::endObject(ObjectDict& dict) {
  assert(dict.begin == innermost);
  writer.setDictPairs(dict.at, std::span<const Ref>(entries).subspan(dict.begin));
  entries.resize(dict.begin);
  innermost = dict.outer;
}

void ArchiveState::set(const ObjectDict& dict, Ref key, Ref value) {
  // Only the innermost open object's entries are at the top of the stack.
  assert(dict.begin == innermost);
  // Pairs take two slots, hence the step of 2. A key set twice keeps its place and takes the later
  // value, so the dictionary has no duplicate. Keys are compared by Ref, not by text.
  for (size_t i = dict.begin; i < entries.size(); i += 2) {
    if (entries[i] == key) {
      entries[i + 1] = value;
      return;
    }
  }
  entries.push_back(key);
  entries.push_back(value);
}

// stride picks UIDs out of an interleaved list: {5, 6, 7, 8} with stride 2 gives 5 and 7, and a
// span starting one later gives 6 and 8. It must be at least 1 or the loop would not advance. The
// UIDs must be complete before the call, since addClass also uses scratch.
void ArchiveState::setReferences(ObjectDict& dict, const char* key, std::span<const uint64_t> uids,
                                 size_t stride) {
  scratch.clear();
  for (size_t i = 0; i < uids.size(); i += stride) scratch.push_back(writer.uid(uids[i]));
  const Ref list = writer.reserve();
  writer.setArray(list, scratch);
  set(dict, writer.key(key), list);
}

uint64_t ArchiveState::encodeValue(const std::optional<fnd::Value>& value) {
  // Nil needs no entry of its own: UID 0 is "$null".
  return value ? encodeValue(*value) : 0;
}

uint64_t ArchiveState::encodeValue(const fnd::Value& value) {
  if (!enter()) return 0;
  // Declared after enter() succeeded, so the many returns below, refusals included, give back
  // exactly the level that was taken.
  struct Leave {
    ArchiveState& s;
    ~Leave() { s.leave(); }
  } leaveOnReturn{*this};

  // Containers come first because they are written as objects with a "$class"; cls->encode may
  // come back here for their elements, one level deeper.
  if (const FoundationClass* cls = foundationClassOf(value)) {
    uint64_t uid = 0;
    ObjectDict dict = beginObject(cls->name, foundationHierarchy(cls->name), uid);
    cls->encode(*this, dict, value);
    endObject(dict);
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
          [&](const std::string& s) -> uint64_t { return textEntry(s); },
          [&](const fnd::Data& d) -> uint64_t {
            return append(writer.data(d.bytes.data(), d.bytes.size()));
          },
          [&](const fnd::URL&) -> uint64_t {
            fail("NSURL is not archived by this transport");
            return 0;
          },
          [&](const fnd::ObjectRef& o) -> uint64_t {
            // A null reference also ends up here: the cast of a null pointer gives null, and the
            // message then says "(null)".
            const auto* coding = dynamic_cast<const SecureCoding*>(o.get());
            if (!coding) {
              fail(std::string("object of class ") + (o ? o->className() : "(null)") +
                   " does not support keyed coding");
              return 0;
            }
            // Checked before the object is opened, so a refusal leaves no half-built entry on the
            // stack.
            if (!coding->secureCodingSupported()) {
              fail("class " + coding->className() + " does not support secure coding");
              return 0;
            }
            uint64_t uid = 0;
            ObjectDict dict = beginObject(
                coding->className(), [coding] { return coding->classHierarchy(); }, uid);
            DictEncoder encoder(*this, dict);
            // The object's own coder may encode further objects, which open and close above this
            // one's pairs. If one fails, this object is still closed to keep the stack balanced,
            // and the recorded error stops the archive at the end.
            coding->encodeWithCoder(encoder);
            endObject(dict);
            return uid;
          },
          // Null, Array, Dictionary and Error are Foundation classes (above).
          [&](const auto&) -> uint64_t { return 0; }},
      value.storage());
}

// Saves wrapping the dictionary in a Value first. It counts as a nesting level just as encodeValue
// would count it.
uint64_t ArchiveState::encodeDictionary(const fnd::Dictionary& d) {
  if (!enter()) return 0;
  uint64_t uid = 0;
  ObjectDict dict = beginObject(kNSDictionary, foundationHierarchy(kNSDictionary), uid);
  encodeDictionaryEntries(*this, dict, d);
  endObject(dict);
  leave();
  return uid;
}

uint64_t ArchiveState::encodeString(std::string_view s) {
  if (!enter()) return 0;
  const uint64_t uid = textEntry(s);
  leave();
  return uid;
}

// A NUL is reported ahead of bad UTF-8: the byte 0xFF followed by a NUL fails for the NUL, though
// the scan stopped before it.
uint64_t ArchiveState::textEntry(std::string_view s) {
  const TextScan scan = scanText(s.data(), s.size());
  // (The scan stops at bytes that are not UTF-8; a NUL after them still
  // names the string's first fault.)
  if (scan.nul || (!scan.utf8 && s.find('\0') != std::string_view::npos)) {
    fail("string with an embedded NUL cannot be archived");
    return 0;
  }
  if (!scan.utf8) {
    fail("string that is not UTF-8 cannot be archived");
    return 0;
  }
  // Every string its own entry: a shared one would decode to more than the
  // archive holds, past the receiver's budgets.
  return append(writer.string(s, scan.ascii));
}

// Scalars are stored directly as the dictionary's value, with no "$objects" entry and no UID.
void DictEncoder::encodeInt64(int64_t value, std::string_view key) {
  state_.set(dict_, state_.writer.key(key), state_.writer.integer(value));
}
void DictEncoder::encodeBool(bool value, std::string_view key) {
  state_.set(dict_, state_.writer.key(key), state_.writer.boolean(value));
}
void DictEncoder::encodeDouble(double value, std::string_view key) {
  state_.set(dict_, state_.writer.key(key), state_.writer.real(value));
}

// True means refused, with the error already recorded, and the caller then skips the value. An
// empty key is refused too; testing for it first also keeps key[0] in bounds.
bool DictEncoder::reserved(std::string_view key) {
  if (!key.empty() && key[0] != '$') return false;
  // "$class" belongs to the archive.
  state_.fail("key \"" + std::string(key) + "\" is reserved");
  return true;
}

void DictEncoder::setObject(std::string_view key, uint64_t uid) {
  state_.set(dict_, state_.writer.key(key), state_.writer.uid(uid));
}

// The value is encoded in full before its pair is pushed, so nested objects are closed again by
// the time set() needs this dictionary innermost. Nil still writes the key, with UID 0.
void DictEncoder::encodeObject(const std::optional<fnd::Value>& value, std::string_view key) {
  if (!reserved(key)) setObject(key, state_.encodeValue(value));
}

void DictEncoder::encodeDictionary(const fnd::Dictionary& value, std::string_view key) {
  if (!reserved(key)) setObject(key, state_.encodeDictionary(value));
}

void DictEncoder::encodeString(std::string_view value, std::string_view key) {
  if (!reserved(key)) setObject(key, state_.encodeString(value));
}

}  // namespace archive

struct KeyedArchiver::Impl : archive::ArchiveState {};

// The state of the thread's last archiver, kept for its next one when the
// archive was small: its lists keep their room, so a message's archive
// allocates little more than its output. A few kilobytes a thread for a
// message; kSpareObjects keeps it under about 150 KiB.
thread_local std::unique_ptr<KeyedArchiver::Impl> KeyedArchiver::spare_;

namespace {

// Objects of an archive whose state is kept: a message's few dozen and
// more, not a large parameters dictionary's.
constexpr size_t kSpareObjects = 1024;

}  // namespace

// Runs from the class itself up to its root, as "$classes" lists it; this default names no class
// in between.
std::vector<std::string> SecureCoding::classHierarchy() const {
  return {className(), "NSObject"};
}

KeyedArchiver::KeyedArchiver() {
  // Taking the spare leaves the slot empty, so a second archiver alive on the same thread gets a
  // state of its own.
  if (spare_) {
    impl_ = std::move(spare_);
  } else {
    impl_ = std::make_unique<Impl>();
  }
}

KeyedArchiver::~KeyedArchiver() {
  // A large state is freed with the archiver. A small one is reset before it is kept, so the
  // constructor can use it as it is.
  if (!impl_ || !impl_->small(kSpareObjects)) return;
  impl_->reset();
  spare_ = std::move(impl_);
}

void KeyedArchiver::encodeInt32(int32_t value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeInt32(value, key);
}
void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeInt64(value, key);
}
void KeyedArchiver::encodeBool(bool value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeBool(value, key);
}
void KeyedArchiver::encodeDouble(double value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeDouble(value, key);
}
void KeyedArchiver::encodeObject(const std::optional<fnd::Value>& value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeObject(value, key);
}
void KeyedArchiver::encodeDictionary(const fnd::Dictionary& value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeDictionary(value, key);
}
void KeyedArchiver::encodeString(std::string_view value, std::string_view key) {
  archive::DictEncoder(*impl_, impl_->top).encodeString(value, key);
}

Result<std::vector<uint8_t>> KeyedArchiver::finishEncoding() {
  auto bytes = finishEncodingBytes();
  if (!bytes) return Failure{std::move(bytes).error()};
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

Result<ArchiveBytes> KeyedArchiver::finishEncodingBytes() {
  auto& s = *impl_;
  // Encoding errors surface here, before anything is closed.
  if (!s.error.empty()) return Failure{s.error};
  if (s.finished) return Failure{"the archive was already finished"};
  // Set before the work below, which closes "$top" and cannot be repeated, even if this call goes
  // on to fail.
  s.finished = true;
  auto& w = s.writer;
  const archive::Ref top = s.top.at;
  // "$top" was open during the whole encoding. Its pairs are written out now, and the object list
  // follows once nothing more will be appended to it.
  s.endObject(s.top);
  const archive::Ref objects = w.reserve();
  w.setArray(objects, s.objects);
  const archive::Ref root = w.reserve();
  const archive::Ref values[] = {w.string("NSKeyedArchiver"), objects, top,
                                 w.integer(archive::kArchiveVersion)};
  const archive::Ref keys[] = {w.key("$archiver"), w.key("$objects"), w.key("$top"),
                               w.key("$version")};
  w.setDict(root, keys, values);
  // The receiver refuses a list of more objects than this; say so here
  // rather than send what cannot be read.
  if (w.objectCount() > kMaxPlistObjects)
    return Failure{"archive of " + std::to_string(w.objectCount()) + " objects exceeds the limit"};
  return w.finish(root, kMaxArchiveSize);
}

// For the string "a", "$objects" becomes ["$null", "a"] and "$top" becomes {"root": UID(1)}. A
// failure in encodeObject comes back through finishEncoding.
Result<std::vector<uint8_t>> KeyedArchiver::archivedDataWithRootObject(const fnd::Value& value) {
  KeyedArchiver archiver;
  archiver.encodeObject(value, "root");
  return archiver.finishEncoding();
}

}  // namespace korv::ipc
