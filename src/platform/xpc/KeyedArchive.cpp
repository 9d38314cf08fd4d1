/*
 * Writes and reads keyed archives in the NSKeyedArchiver layout: a binary property list whose
 * "$objects" array holds the objects, with UID nodes as indexes into it and "$top" naming the
 * entry values. When writing, the public encode calls go through a DictEncoder on "$top",
 * ArchiveState appends values recursively, and finishEncodingBytes joins the parts and serialises
 * them. When reading, open checks and parses the bytes, then DictDecoder resolves a key's UID
 * through DecodeContext, which applies the class, depth, cycle and size limits. Both sides keep
 * the first error and turn later object work into no-ops, so the outcome must be tested at the
 * end: encoding reports it on finishing, decoding through failed().
 */
#include "platform/xpc/KeyedArchive.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "platform/xpc/BinaryPlistCheck.h"

namespace korv::xpc {

namespace {

// Written as "$version"; open() refuses an archive with another number.
constexpr uint64_t kArchiveVersion = 100000;

// Equal strings up to this length share one "$objects" entry, as
// NSKeyedArchiver's do: keys, class names and short values repeat; longer
// texts are payloads that do not.
constexpr size_t kMaxSharedStringLength = 256;

// Owns a plist node tree.
struct PlistDeleter {
  // plist_free releases a node together with its children, so a PlistPtr may hold only the root of
  // a tree. A node that was appended to an array or set in a dictionary belongs to that parent and
  // must stay a raw plist_t.
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Merges several lambdas into one callable for std::visit, which then picks the overload by the
// alternative's type. An alternative that no overload accepts is a compile error, so a new kind of
// value cannot be forgotten silently.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// NSString holds Unicode text; bytes that are not (they cannot come from a
// well-formed peer) are refused rather than passed on, and libplist's
// binary writer would otherwise emit a list it cannot read back.
bool validUTF8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    // ASCII runs (most of an upload's JSON) eight bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      // memcpy because p + i need not be aligned for a uint64_t.
      std::memcpy(&word, p + i, sizeof word);
      // The mask tests the top bit of all eight bytes at once. One set bit sends the word to the
      // byte-wise code below, which steps over the ASCII bytes in front of the multi-byte
      // character and then comes back here.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The eight-byte loop may have consumed the input exactly, and p[i] would then lie past its
    // end.
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms,
    // so this length needs no range check later. Example: C3 A9 gives 0x03, then (0x03 << 6) |
    // 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the input. The test must precede the loop, which reads
    // len - 1 bytes ahead.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Lead bytes alone do not exclude these cases. E0 80 80 decodes to 0, an overlong form; ED A0
    // 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, past the last code
    // point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Everything one archive collects while it is being written. A UID is an index into objects, so
// entries are only ever appended: removing or reordering one would redirect the UIDs already
// handed out.
struct ArchiveState {
  PlistPtr objects{plist_new_array()};
  PlistPtr top{plist_new_dict()};
  std::map<std::string, uint64_t> stringUIDs;  // equal strings share one entry
  std::map<std::string, uint64_t> classUIDs;   // one class entry per class name
  // First failure, or empty. Once it is set, encodeValue returns 0 at once and finishEncodingBytes
  // refuses to produce an archive, so the half-built tree is never written.
  std::string error;
  int depth = 0;

  // Entry 0 stands for nil, which is why the functions here can return 0 both for an absent value
  // and after a failure. The first real object gets UID 1.
  ArchiveState() { plist_array_append_item(objects.get(), plist_new_string("$null")); }

  uint64_t append(plist_t node) {
    // The size before appending is the index the node is about to get. The array owns the node
    // from then on.
    const uint64_t uid = plist_array_get_size(objects.get());
    plist_array_append_item(objects.get(), node);
    return uid;
  }

  void fail(const std::string& why) {
    if (error.empty()) error = why;
  }

  // Only the name is looked up, so the hierarchy given with the first object of a class is the one
  // written; later ones for the same name are ignored.
  uint64_t classUID(const std::string& name, const std::vector<std::string>& hierarchy) {
    auto it = classUIDs.find(name);
    if (it != classUIDs.end()) return it->second;
    plist_t cls = plist_new_dict();
    plist_t classes = plist_new_array();
    for (const auto& c : hierarchy) plist_array_append_item(classes, plist_new_string(c.c_str()));
    plist_dict_set_item(cls, "$classes", classes);
    plist_dict_set_item(cls, "$classname", plist_new_string(name.c_str()));
    const uint64_t uid = append(cls);
    classUIDs.emplace(name, uid);
    return uid;
  }

  uint64_t stringUID(const std::string& s) {
    // A long string gets an entry of its own without being looked up or
    // copied into the map: an upload's payload is one such string, never
    // repeated, and hashing or copying it would cost as much as writing it.
    if (s.size() > kMaxSharedStringLength) return append(plist_new_string(s.c_str()));
    auto it = stringUIDs.find(s);
    if (it != stringUIDs.end()) return it->second;
    // The text goes to libplist as a C string, which ends at the first NUL. encodeValue has
    // already refused strings that contain one, so nothing is cut off here.
    const uint64_t uid = append(plist_new_string(s.c_str()));
    stringUIDs.emplace(s, uid);
    return uid;
  }

  // An object entry: reserves its slot first, as NSKeyedArchiver numbers an
  // object before its children.
  uint64_t beginObject(plist_t& dict, const std::string& className,
                       const std::vector<std::string>& hierarchy) {
    dict = plist_new_dict();
    // The dictionary is appended while still empty and filled in afterwards through the raw
    // pointer, which stays valid because the array owns it. Encoding the one-entry dictionary "a"
    // to "b" first in an archive therefore gives UID 1 to the dictionary, 2 to its class, 3 to "a"
    // and 4 to "b". If the value were "a" too, both references would be 3.
    const uint64_t uid = append(dict);
    plist_dict_set_item(dict, "$class", plist_new_uid(classUID(className, hierarchy)));
    return uid;
  }

  uint64_t encodeValue(const std::optional<fnd::Value>& value);
  uint64_t encodeValue(const fnd::Value& value);
  // A dictionary as an object of its own (counts one nesting level) / as
  // the value being encoded (encodeValue counted it).
  uint64_t encodeDictionary(const fnd::Dictionary& d);
  uint64_t writeDictionary(const fnd::Dictionary& d);
};

// Writes keys into one object's dictionary (a SecureCoding object's
// encodeWithCoder:, or "$top").
class DictEncoder final : public KeyedEncoder {
 public:
  // Borrows both arguments: dict is owned by the objects array or by the top pointer, so an
  // encoder must not outlive the archive state it writes into.
  DictEncoder(ArchiveState& impl, plist_t dict) : impl_(impl), dict_(dict) {}
  void encodeInt32(int32_t value, const std::string& key) override { encodeInt64(value, key); }
  void encodeInt64(int64_t value, const std::string& key) override {
    // Scalars are stored in the dictionary itself, not as a UID into "$objects". A negative number
    // is passed on with its two's-complement bits, -1 as 0xFFFFFFFFFFFFFFFF, and readInteger casts
    // the same bits back to -1.
    plist_dict_set_item(dict_, key.c_str(), plist_new_uint(static_cast<uint64_t>(value)));
  }
  void encodeBool(bool value, const std::string& key) override {
    plist_dict_set_item(dict_, key.c_str(), plist_new_bool(value ? 1 : 0));
  }
  void encodeDouble(double value, const std::string& key) override {
    plist_dict_set_item(dict_, key.c_str(), plist_new_real(value));
  }
  void encodeObject(const std::optional<fnd::Value>& value, const std::string& key) override {
    if (key.empty() || key[0] == '$') {
      impl_.fail("key \"" + key + "\" is reserved");  // "$class" belongs to the archive
      return;
    }
    // After a failure this is 0, so the key refers to "$null"; that does no harm because the
    // archive is no longer emitted.
    const uint64_t uid = impl_.encodeValue(value);
    plist_dict_set_item(dict_, key.c_str(), plist_new_uid(uid));
  }
  void encodeDictionary(const fnd::Dictionary& value, const std::string& key) override {
    if (key.empty() || key[0] == '$') {
      impl_.fail("key \"" + key + "\" is reserved");
      return;
    }
    const uint64_t uid = impl_.encodeDictionary(value);
    plist_dict_set_item(dict_, key.c_str(), plist_new_uid(uid));
  }

 private:
  ArchiveState& impl_;
  plist_t dict_;
};

}  // namespace

uint64_t ArchiveState::encodeValue(const std::optional<fnd::Value>& value) {
  // An absent value becomes a reference to "$null". That differs from fnd::Null, which is written
  // as an NSNull object of its own and can thus be an element of an array.
  return value ? encodeValue(*value) : 0;
}

// Appends the value and whatever it contains to "$objects" and returns its UID. Containers and
// coding objects come back here for their children, so this is where the depth limit applies. Only
// strings and class entries are shared: an object reachable by two routes is written twice, and an
// object graph with a cycle ends at the depth limit.
uint64_t ArchiveState::encodeValue(const fnd::Value& value) {
  if (!error.empty()) return 0;
  // Leaves count as levels too: an array holding one string needs two, one for the array and one
  // for the string.
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return 0;
  }
  // Gives the level back on each way out of the visit below, including the early returns after a
  // failure.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth);

  return std::visit(
      Overloaded{
          [&](const fnd::Null&) -> uint64_t {
            plist_t dict;
            return beginObject(dict, kNSNull, {kNSNull, "NSObject"});
          },
          [&](const fnd::Number& n) -> uint64_t {
            // Numbers are plain nodes without a class, one entry per occurrence. The stored
            // alternative selects the node kind, so a bool stays a boolean and does not turn into
            // the integer 1.
            return std::visit(Overloaded{[&](bool b) { return append(plist_new_bool(b ? 1 : 0)); },
                                         [&](int64_t i) {
                                           return append(plist_new_uint(static_cast<uint64_t>(i)));
                                         },
                                         [&](uint64_t u) { return append(plist_new_uint(u)); },
                                         [&](double d) { return append(plist_new_real(d)); }},
                              n.storage());
          },
          [&](const std::string& s) -> uint64_t {
            if (s.find('\0') != std::string::npos) {
              fail("string with an embedded NUL cannot be archived");
              return 0;
            }
            if (!validUTF8(s.data(), s.size())) {
              fail("string that is not UTF-8 cannot be archived");
              return 0;
            }
            return stringUID(s);
          },
          [&](const fnd::Data& d) -> uint64_t {
            return append(
                plist_new_data(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()));
          },
          [&](const fnd::Array& a) -> uint64_t {
            plist_t dict;
            const uint64_t uid = beginObject(dict, kNSArray, {kNSArray, "NSObject"});
            plist_t refs = plist_new_array();
            // Attached before it is filled, so the tree already owns the list if an element fails.
            // The loop then still runs to its end, but the remaining calls return 0 immediately.
            plist_dict_set_item(dict, "NS.objects", refs);
            for (const auto& item : a)
              plist_array_append_item(refs, plist_new_uid(encodeValue(item)));
            return uid;
          },
          [&](const fnd::Dictionary& d) -> uint64_t { return writeDictionary(d); },
          [&](const fnd::Error& e) -> uint64_t {
            plist_t dict;
            const uint64_t uid = beginObject(dict, kNSError, {kNSError, "NSObject"});
            // The code sits inline as an integer while the domain and user info are references;
            // the NSError branch of decodeNode reads them in the same way.
            plist_dict_set_item(dict, "NSCode", plist_new_uint(static_cast<uint64_t>(e.code())));
            plist_dict_set_item(dict, "NSDomain",
                                plist_new_uid(encodeValue(fnd::Value(e.domain()))));
            plist_dict_set_item(dict, "NSUserInfo",
                                plist_new_uid(encodeValue(fnd::Value(e.userInfo()))));
            return uid;
          },
          [&](const fnd::URL&) -> uint64_t {
            fail("NSURL is not archived by this transport");
            return 0;
          },
          [&](const fnd::ObjectRef& o) -> uint64_t {
            // A null reference also gives a null result here, which is why the message below tests
            // o before asking for its class name.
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
            plist_t dict;
            const uint64_t uid = beginObject(dict, coding->className(), coding->classHierarchy());
            DictEncoder encoder(*this, dict);
            // The object writes its own keys and may call encodeObject, which leads back to
            // encodeValue. The depth taken above is still held at that point, so nested coding
            // objects add up.
            coding->encodeWithCoder(encoder);
            return uid;
          }},
      value.storage());
}

// Entry point for a dictionary that is not wrapped in a Value. It has to apply the error and depth
// checks itself, because writeDictionary relies on its caller for both.
uint64_t ArchiveState::encodeDictionary(const fnd::Dictionary& d) {
  if (!error.empty()) return 0;
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return 0;
  }
  ++depth;
  const uint64_t uid = writeDictionary(d);
  --depth;
  return uid;
}

uint64_t ArchiveState::writeDictionary(const fnd::Dictionary& d) {
  plist_t dict;
  const uint64_t uid = beginObject(dict, kNSDictionary, {kNSDictionary, "NSObject"});
  plist_t keys = plist_new_array();
  plist_t objs = plist_new_array();
  plist_dict_set_item(dict, "NS.keys", keys);
  plist_dict_set_item(dict, "NS.objects", objs);
  // Key and value are appended in the same pass, so equal indexes in the two lists form a pair.
  // Keys go through encodeValue as well, which gives them the NUL and UTF-8 checks and lets
  // repeated keys share an entry.
  for (const auto& [k, v] : d) {
    plist_array_append_item(keys, plist_new_uid(encodeValue(fnd::Value(k))));
    plist_array_append_item(objs, plist_new_uid(encodeValue(v)));
  }
  return uid;
}

struct KeyedArchiver::Impl : ArchiveState {};

// The list written as "$classes", from the class itself up to the root. Decoding in this code
// looks only at "$classname".
std::vector<std::string> SecureCoding::classHierarchy() const {
  return {className(), "NSObject"};
}

KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>()) {}
KeyedArchiver::~KeyedArchiver() = default;

// The top-level methods build a short-lived DictEncoder over "$top", so a key there obeys the same
// rules as a key inside an object. They return nothing: a failure shows up only when encoding is
// finished.
void KeyedArchiver::encodeInt32(int32_t value, const std::string& key) {
  DictEncoder(*impl_, impl_->top.get()).encodeInt32(value, key);
}
void KeyedArchiver::encodeInt64(int64_t value, const std::string& key) {
  DictEncoder(*impl_, impl_->top.get()).encodeInt64(value, key);
}
void KeyedArchiver::encodeBool(bool value, const std::string& key) {
  DictEncoder(*impl_, impl_->top.get()).encodeBool(value, key);
}
void KeyedArchiver::encodeDouble(double value, const std::string& key) {
  DictEncoder(*impl_, impl_->top.get()).encodeDouble(value, key);
}
void KeyedArchiver::encodeObject(const std::optional<fnd::Value>& value, const std::string& key) {
  DictEncoder(*impl_, impl_->top.get()).encodeObject(value, key);
}
void KeyedArchiver::encodeDictionary(const fnd::Dictionary& value, const std::string& key) {
  DictEncoder(*impl_, impl_->top.get()).encodeDictionary(value, key);
}

ArchiveBytes::~ArchiveBytes() {
  // The buffer was allocated by plist_to_bin and has to go back through libplist's matching
  // function.
  if (bin_) plist_to_bin_free(bin_);
}

// Copies the finished buffer into a vector; finishEncodingBytes hands over the same bytes without
// that copy.
std::optional<std::vector<uint8_t>> KeyedArchiver::finishEncoding(std::string* error) {
  auto bytes = finishEncodingBytes(error);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

// Usable once per archiver. The objects leave with the property list, while the string and class
// maps keep their UIDs, which would mean nothing in the fresh array.
std::optional<ArchiveBytes> KeyedArchiver::finishEncodingBytes(std::string* error) {
  if (!impl_->error.empty()) {
    if (error) *error = impl_->error;
    return std::nullopt;
  }
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  // release() gives up ownership because the root dictionary takes it over; with get() both sides
  // would free the same nodes.
  plist_dict_set_item(root.get(), "$objects", impl_->objects.release());
  plist_dict_set_item(root.get(), "$top", impl_->top.release());
  plist_dict_set_item(root.get(), "$version", plist_new_uint(kArchiveVersion));
  impl_->objects.reset(plist_new_array());  // the archiver is spent; keep it consistent
  impl_->top.reset(plist_new_dict());
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bin, &length);
  if (!bin) {
    if (error) *error = "the property list could not be written";
    return std::nullopt;
  }
  // Takes ownership before the size test, so the refusal below frees the buffer on return.
  ArchiveBytes out(bin, length);
  if (out.size() > kMaxArchiveSize) {
    if (error) *error = "archive of " + std::to_string(out.size()) + " bytes exceeds the limit";
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> KeyedArchiver::archivedDataWithRootObject(
    const fnd::Value& value, std::string* error) {
  KeyedArchiver archiver;
  // unarchivedObjectOfClasses looks for the same key, "root".
  archiver.encodeObject(value, "root");
  return archiver.finishEncoding(error);
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// State shared by all decoders of one archive. The depth, the cycle marks, the budgets and the
// first failure live here and not in DictDecoder, because a nested object is read by a decoder of
// its own and the limits have to hold across all of them.
struct DecodeContext {
  plist_t objects = nullptr;  // "$objects"
  uint32_t objectCount = 0;
  const ClassSet* allowed = nullptr;
  std::vector<uint8_t> inProgress;  // UIDs on the current decoding path
  int depth = 0;
  // Budgets against archives that reference one object many times: the
  // decoded values (each visit counts) may not outgrow the archive by much.
  uint64_t visitsLeft = 0;
  uint64_t bytesLeft = 0;
  std::string failure;

  void fail(const std::string& why) {
    if (failure.empty()) failure = why;
  }
  bool failed() const { return !failure.empty(); }

  std::optional<fnd::Value> decodeUID(uint64_t uid, const ClassSet& classes);
  std::optional<fnd::Value> decodeNode(plist_t node, uint64_t uid, const ClassSet& classes);
  std::optional<std::string> className(plist_t objectDict);
};

// Accepts integers, booleans and finite reals; otherwise returns false and leaves out untouched. A
// null node, meaning a missing key, counts as a mismatch.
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
      // Converting a double outside the int64_t range is undefined behaviour. The limit of 9.2e18
      // lies just inside 2^63, about 9.223e18. Reals within it are truncated toward zero, so 3.9
      // reads as 3 and -3.9 as -3.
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

// A string node's text; nullopt for another kind or text that is not
// UTF-8 (which a decoder treats as malformed).
std::optional<std::string> readString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (!p) return std::string();
  // The text may come from another writer, so it gets the same check that encodeValue applies to
  // strings before writing them.
  if (!validUTF8(p, len)) return std::nullopt;
  return std::string(p, len);
}

// A KeyedDecoder over one archived object's dictionary (or "$top").
class DictDecoder final : public KeyedDecoder {
 public:
  DictDecoder(DecodeContext& ctx, plist_t dict, const ClassSet* classes)
      : ctx_(ctx), dict_(dict), classes_(classes) {}

  bool containsValueForKey(const std::string& key) const override {
    return plist_dict_get_item(dict_, key.c_str()) != nullptr;
  }
  int32_t decodeInt32ForKey(const std::string& key) override {
    int64_t v = decodeInt64ForKey(key);
    // An out-of-range number reads as 0 instead of being truncated: 4294967297 would otherwise
    // become 1.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      return 0;
    return static_cast<int32_t>(v);
  }
  int64_t decodeInt64ForKey(const std::string& key) override {
    int64_t v = 0;
    // A missing key or a value of the wrong kind reads as 0 and does not mark the archive as
    // failed. A caller that must tell this from a stored 0 has to ask containsValueForKey.
    return readInteger(plist_dict_get_item(dict_, key.c_str()), v) ? v : 0;
  }
  // Goes through the integer reading, so a nonzero integer is true, while a real of 0.5 is
  // truncated to 0 and reads as false.
  bool decodeBoolForKey(const std::string& key) override { return decodeInt64ForKey(key) != 0; }
  double decodeDoubleForKey(const std::string& key) override {
    plist_t node = plist_dict_get_item(dict_, key.c_str());
    // Reals are read directly, since readInteger would drop the fraction. Integers and booleans
    // are then converted through it.
    if (node && plist_get_node_type(node) == PLIST_REAL) {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    int64_t v = 0;
    return readInteger(node, v) ? static_cast<double>(v) : 0.0;
  }
  std::optional<fnd::Value> decodeObjectForKey(const std::string& key) override {
    static const ClassSet kNone;
    return decodeObjectOfClasses(classes_ ? *classes_ : kNone, key);
  }
  std::optional<fnd::Value> decodeObjectOfClasses(const ClassSet& classes, const std::string& key) {
    if (ctx_.failed()) return std::nullopt;
    // Objects are UID references; anything else under the key is a value
    // of the wrong kind and reads as absent.
    auto uid = readUID(plist_dict_get_item(dict_, key.c_str()));
    if (!uid) return std::nullopt;
    // The class set travels down with the call, so it governs the objects nested inside this one
    // too.
    return ctx_.decodeUID(*uid, classes);
  }
  bool failed() const override { return ctx_.failed(); }

  void setClasses(const ClassSet* classes) { classes_ = classes; }

 private:
  DecodeContext& ctx_;
  plist_t dict_;
  const ClassSet* classes_;
};

std::optional<std::string> DecodeContext::className(plist_t objectDict) {
  auto classUID = readUID(plist_dict_get_item(objectDict, "$class"));
  // UID 0 is "$null" and cannot describe a class. The upper bound has to hold before the index is
  // used and narrowed to 32 bits.
  if (!classUID || *classUID == 0 || *classUID >= objectCount) return std::nullopt;
  plist_t cls = plist_array_get_item(objects, static_cast<uint32_t>(*classUID));
  if (!cls || plist_get_node_type(cls) != PLIST_DICT) return std::nullopt;
  return readString(plist_dict_get_item(cls, "$classname"));
}

// An empty result has two meanings: a nil or unrepresentable value, which is legal, or a failure.
// Callers must check failed() to tell them apart, and each container branch does so before using
// the value.
std::optional<fnd::Value> DecodeContext::decodeUID(uint64_t uid, const ClassSet& classes) {
  if (failed()) return std::nullopt;
  if (uid == 0) return std::nullopt;  // "$null": nil
  if (uid >= objectCount) {
    fail("reference " + std::to_string(uid) + " outside the archive's objects");
    return std::nullopt;
  }
  // Only objects still being decoded are marked, so two siblings may refer to the same object.
  // Meeting a marked one means that the object contains itself, and the recursion would not end by
  // itself.
  if (inProgress[uid]) {
    fail("reference cycle through object " + std::to_string(uid));
    return std::nullopt;
  }
  if (depth >= kMaxObjectDepth) {
    fail("object nesting deeper than " + std::to_string(kMaxObjectDepth));
    return std::nullopt;
  }
  // Shared references can multiply work without making the archive larger. Twenty arrays that each
  // name the next one twice need 2^20 - 1 = 1048575 visits, yet with "$null" and the class entry
  // they are only 22 objects. The budget alone ends that after 8 * 22 + 1024 = 1200 visits.
  if (visitsLeft == 0) {
    fail("archive expands to too many objects");
    return std::nullopt;
  }
  --visitsLeft;
  inProgress[uid] = 1;
  ++depth;
  auto out = decodeNode(plist_array_get_item(objects, static_cast<uint32_t>(uid)), uid, classes);
  --depth;
  // The mark must go once the object is done, or the next legitimate reference to it would be
  // reported as a cycle.
  inProgress[uid] = 0;
  // Returned by name (moved): a conditional expression would copy the
  // value, and with it a payload string of many megabytes.
  if (failed()) return std::nullopt;
  return out;
}

// Turns one "$objects" entry into a value. Strings, numbers and data can be plain nodes without a
// "$class" and are checked against the set under their Foundation name; a dictionary node names
// its class, which selects either a registered decoder or one of the Foundation branches below.
std::optional<fnd::Value> DecodeContext::decodeNode(plist_t node, uint64_t uid,
                                                    const ClassSet& classes) {
  auto require = [&](const char* cls) {
    if (classes.allows(cls)) return true;
    fail(std::string("class ") + cls + " is not allowed here");
    return false;
  };
  // Charged on each visit, not once per object, because a payload referenced five times is also
  // copied five times.
  auto chargeBytes = [&](uint64_t n) {
    if (n > bytesLeft) {
      fail("archive expands to too many bytes");
      return false;
    }
    bytesLeft -= n;
    return true;
  };
  if (!node) {
    fail("missing object " + std::to_string(uid));
    return std::nullopt;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      if (!require(kNSString)) return std::nullopt;
      auto s = readString(node);
      if (!s) {
        fail("string object " + std::to_string(uid) + " is not UTF-8");
        return std::nullopt;
      }
      if (!chargeBytes(s->size())) return std::nullopt;
      return fnd::Value(std::move(*s));
    }
    case PLIST_UINT: {
      if (!require(kNSNumber)) return std::nullopt;
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return fnd::Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      if (!require(kNSNumber)) return std::nullopt;
      double d = 0;
      plist_get_real_val(node, &d);
      return fnd::Value(d);
    }
    case PLIST_BOOLEAN: {
      if (!require(kNSNumber)) return std::nullopt;
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return fnd::Value(b != 0);
    }
    case PLIST_DATA: {
      if (!require(kNSData)) return std::nullopt;
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      // Charged before the copy, so an oversized total is refused without allocating for this
      // payload.
      if (!chargeBytes(len)) return std::nullopt;
      fnd::Data d;
      if (p && len)
        d.bytes.assign(reinterpret_cast<const uint8_t*>(p),
                       reinterpret_cast<const uint8_t*>(p) + len);
      return fnd::Value(std::move(d));
    }
    case PLIST_DICT:
      break;
    default:
      fail("object " + std::to_string(uid) + " has a kind keyed archives do not use");
      return std::nullopt;
  }

  auto name = className(node);
  if (!name) {
    fail("object " + std::to_string(uid) + " has no valid class");
    return std::nullopt;
  }
  // The lookup uses the name found in the archive, not its base class, so a subclass has to be
  // permitted under its own name.
  const ClassDescription* description = classes.find(*name);
  if (!description) {
    fail("class " + *name + " is not allowed here");
    return std::nullopt;
  }
  // A description without this hook passes; only a hook that returns false refuses the class.
  if (description->supportsSecureCoding && !description->supportsSecureCoding()) {
    fail("class " + *name + " does not support secure coding");
    return std::nullopt;
  }
  // A registered decoder takes precedence over the Foundation branches. It reads its keys with the
  // same class set, so that set must also list the classes of the object's members.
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

  const std::string base = foundationBaseClass(*name);
  // Returns null only after recording a failure, so callers can simply leave.
  auto refArray = [&](const char* key) -> plist_t {
    plist_t a = plist_dict_get_item(node, key);
    if (!a || plist_get_node_type(a) != PLIST_ARRAY) {
      fail(base + " object " + std::to_string(uid) + " without " + key);
      return nullptr;
    }
    return a;
  };
  auto refAt = [&](plist_t array, uint32_t i) -> std::optional<uint64_t> {
    auto r = readUID(plist_array_get_item(array, i));
    if (!r) fail(base + " object " + std::to_string(uid) + " holds a non-reference");
    return r;
  };

  if (base == kNSNull) return fnd::Value(fnd::Null{});
  // The form in which a string is an object with a class. The encoder above writes plain string
  // nodes, but both forms give the same value.
  if (base == kNSString) {
    auto s = readString(plist_dict_get_item(node, "NS.string"));
    if (!s) {
      fail("NSString object " + std::to_string(uid) + " without NS.string");
      return std::nullopt;
    }
    if (!chargeBytes(s->size())) return std::nullopt;
    return fnd::Value(std::move(*s));
  }
  if (base == kNSData) {
    plist_t d = plist_dict_get_item(node, "NS.data");
    if (!d || plist_get_node_type(d) != PLIST_DATA) {
      fail("NSData object " + std::to_string(uid) + " without NS.data");
      return std::nullopt;
    }
    uint64_t len = 0;
    const char* p = plist_get_data_ptr(d, &len);
    if (!chargeBytes(len)) return std::nullopt;
    fnd::Data data;
    if (p && len)
      data.bytes.assign(reinterpret_cast<const uint8_t*>(p),
                        reinterpret_cast<const uint8_t*>(p) + len);
    return fnd::Value(std::move(data));
  }
  if (base == kNSArray) {
    plist_t refs = refArray("NS.objects");
    if (!refs) return std::nullopt;
    fnd::Array out;
    const uint32_t n = plist_array_get_size(refs);
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      auto r = refAt(refs, i);
      if (!r) return std::nullopt;
      auto v = decodeUID(*r, classes);
      // Must come before the test of v: without it a failed element would look like a nil one and
      // be skipped. References 3, 0 and 5 yield at most two elements, so positions after a dropped
      // one shift.
      if (failed()) return std::nullopt;
      // An array cannot hold nil; an element that cannot be represented
      // here (a dictionary with non-string keys) is left out.
      if (v) out.push_back(std::move(*v));
    }
    return fnd::Value(std::move(out));
  }
  if (base == kNSDictionary) {
    plist_t keys = refArray("NS.keys");
    // Skips the second lookup when the first has failed, so one test of objs covers both lists.
    plist_t objs = keys ? refArray("NS.objects") : nullptr;
    if (!objs) return std::nullopt;
    const uint32_t n = plist_array_get_size(keys);
    // Keys and objects are matched by index, which needs lists of equal length.
    if (plist_array_get_size(objs) != n) {
      fail("NSDictionary object " + std::to_string(uid) + " with unequal keys and objects");
      return std::nullopt;
    }
    fnd::Dictionary out;
    bool representable = true;
    for (uint32_t i = 0; i < n; ++i) {
      auto kr = refAt(keys, i);
      auto vr = kr ? refAt(objs, i) : std::nullopt;
      if (!vr) return std::nullopt;
      auto k = decodeUID(*kr, classes);
      auto v = decodeUID(*vr, classes);
      if (failed()) return std::nullopt;
      // Keys here are strings only (as the records need). Other keys are
      // legal in an archive but cannot be represented: such a dictionary
      // reads as absent rather than with entries silently missing.
      if (!k || !k->string() || !v) {
        representable = false;
        continue;
      }
      // If a key occurs twice, the later entry wins.
      out.insert_or_assign(*k->string(), std::move(*v));
    }
    // Empty without a failure, so the effect depends on the holder: an array drops the element, an
    // outer dictionary becomes absent as well, and an NSError ends up with empty user info.
    if (!representable) return std::nullopt;
    return fnd::Value(std::move(out));
  }
  if (base == kNSError) {
    // NSError decodes its parts with its own classes, whatever the
    // caller allowed: a string domain and a property-list user info.
    static const ClassSet kDomainClasses{kNSString};
    // Contains NSError itself, so an error nested in the user info can be decoded. The caller's
    // set still has to permit the outer error, which was checked by name above.
    static const ClassSet kUserInfoClasses{kNSString,     kNSNumber, kNSData, kNSArray,
                                           kNSDictionary, kNSNull,   kNSError};
    DictDecoder decoder(*this, node, &classes);
    auto domain = decoder.decodeObjectOfClasses(kDomainClasses, "NSDomain");
    // A missing code reads as 0; only the domain is mandatory.
    int64_t code = decoder.decodeInt64ForKey("NSCode");
    auto info = decoder.decodeObjectOfClasses(kUserInfoClasses, "NSUserInfo");
    if (failed()) return std::nullopt;
    if (!domain || !domain->string()) {
      fail("NSError object " + std::to_string(uid) + " without a domain");
      return std::nullopt;
    }
    fnd::Dictionary userInfo;
    if (info && info->dictionary()) userInfo = *info->dictionary();
    return fnd::Value(fnd::Error(*domain->string(), code, std::move(userInfo)));
  }
  fail("class " + *name + " has no decoder");
  return std::nullopt;
}

}  // namespace

// root owns the whole parsed tree, while top and ctx.objects are borrowed pointers into it. They
// are valid only as long as root is neither reset nor replaced.
struct KeyedUnarchiver::Impl {
  PlistPtr root;
  plist_t top = nullptr;
  DecodeContext ctx;
  ClassSet allowed;
};

KeyedUnarchiver::KeyedUnarchiver() : impl_(std::make_unique<Impl>()) {}
KeyedUnarchiver::~KeyedUnarchiver() = default;

// Returns an unarchiver only for a list with the expected outer structure; the objects themselves
// are not examined until they are decoded. A refusal returns null and gives the reason through
// error if the caller passed one.
std::unique_ptr<KeyedUnarchiver> KeyedUnarchiver::open(const uint8_t* data, size_t size,
                                                       std::string* error) {
  auto refuse = [&](const std::string& why) -> std::unique_ptr<KeyedUnarchiver> {
    if (error) *error = why;
    return nullptr;
  };
  if (!data || size == 0) return refuse("empty archive");
  // Besides bounding the work, this keeps the cast to uint32_t below exact, as long as
  // kMaxArchiveSize itself fits in 32 bits.
  if (size > kMaxArchiveSize)
    return refuse("archive of " + std::to_string(size) + " bytes exceeds the limit");
  // libplist follows references recursively and copies shared sub-trees;
  // check the structure before it does.
  std::string why;
  if (!checkBinaryPlist(data, size, &why))
    return refuse("not an acceptable binary property list: " + why);

  std::unique_ptr<KeyedUnarchiver> u(new KeyedUnarchiver());
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root);
  // Handed to its owner before the first test, so each refusal below frees the tree.
  u->impl_->root.reset(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT)
    return refuse("archive root is not a dictionary");
  if (readString(plist_dict_get_item(root, "$archiver")) !=
      std::optional<std::string>("NSKeyedArchiver"))
    return refuse("not an NSKeyedArchiver archive");
  int64_t version = 0;
  // readInteger also accepts booleans and reals, so the node type is tested separately and a
  // version stored as the real 100000.0 is refused. The order matters: readInteger returns false
  // for a missing key, which keeps the type query from seeing a null node.
  if (!readInteger(plist_dict_get_item(root, "$version"), version) ||
      plist_get_node_type(plist_dict_get_item(root, "$version")) != PLIST_UINT ||
      version != static_cast<int64_t>(kArchiveVersion))
    return refuse("unsupported archive version");
  plist_t top = plist_dict_get_item(root, "$top");
  plist_t objects = plist_dict_get_item(root, "$objects");
  if (!top || plist_get_node_type(top) != PLIST_DICT) return refuse("archive without $top");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0)
    return refuse("archive without $objects");
  // decodeUID treats reference 0 as nil without looking at the entry, so the entry has to be
  // checked here.
  if (readString(plist_array_get_item(objects, 0)) != std::optional<std::string>("$null"))
    return refuse("$objects does not start with $null");

  auto& ctx = u->impl_->ctx;
  u->impl_->top = top;
  ctx.objects = objects;
  ctx.objectCount = plist_array_get_size(objects);
  ctx.inProgress.assign(ctx.objectCount, 0);
  // Generous for archives that share strings and class entries, far too
  // small for one that multiplies a sub-tree by referencing it repeatedly.
  ctx.visitsLeft = 8ull * ctx.objectCount + 1024;
  // For an archive of 2000 bytes with 10 objects this allows 8000 + 1048576 = 1056576 bytes and
  // 1104 visits. The budgets are set once and never refilled, so decoding the same key twice is
  // charged twice.
  ctx.bytesLeft = 4ull * size + (1u << 20);
  return u;
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
  return plist_dict_get_item(impl_->top, key.c_str()) != nullptr;
}
// Each call builds a temporary decoder over "$top". The context behind it persists, so a failure
// in one call makes later object calls return nothing.
int32_t KeyedUnarchiver::decodeInt32ForKey(const std::string& key) {
  return DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeInt32ForKey(key);
}
int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) {
  return DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeInt64ForKey(key);
}
bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) {
  return DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeBoolForKey(key);
}
double KeyedUnarchiver::decodeDoubleForKey(const std::string& key) {
  return DictDecoder(impl_->ctx, impl_->top, &impl_->allowed).decodeDoubleForKey(key);
}
std::optional<fnd::Value> KeyedUnarchiver::decodeObjectForKey(const std::string& key) {
  // Uses the set from setAllowedClasses, which therefore has to be called first; until then the
  // set is a default-constructed one.
  return decodeObjectOfClasses(impl_->allowed, key);
}
std::optional<fnd::Value> KeyedUnarchiver::decodeObjectOfClasses(const ClassSet& classes,
                                                                 const std::string& key) {
  return DictDecoder(impl_->ctx, impl_->top, &classes).decodeObjectOfClasses(classes, key);
}
// Reads a string without the class set, the budgets or the failure state. A bad reference gives an
// empty result and does not mark the archive as failed, and a string wrapped in an NSString object
// is not unpacked here.
std::optional<std::string> KeyedUnarchiver::decodeStringForKey(const std::string& key) {
  // A plain "$top" string, or a UID naming a plain string object.
  plist_t node = plist_dict_get_item(impl_->top, key.c_str());
  if (auto uid = readUID(node)) {
    if (*uid == 0 || *uid >= impl_->ctx.objectCount) return std::nullopt;
    node = plist_array_get_item(impl_->ctx.objects, static_cast<uint32_t>(*uid));
  }
  return readString(node);
}
bool KeyedUnarchiver::failed() const {
  return impl_->ctx.failed();
}
void KeyedUnarchiver::setAllowedClasses(ClassSet classes) {
  // Replaces the earlier set for later decodeObjectForKey calls; decodeObjectOfClasses goes by the
  // set it is given.
  impl_->allowed = std::move(classes);
}
const std::string& KeyedUnarchiver::failureReason() const {
  // The first failure recorded, or an empty string if there was none.
  return impl_->ctx.failure;
}

std::optional<fnd::Value> KeyedUnarchiver::unarchivedObjectOfClasses(const ClassSet& classes,
                                                                     const uint8_t* data,
                                                                     size_t size,
                                                                     std::string* error) {
  auto u = open(data, size, error);
  if (!u) return std::nullopt;
  auto v = u->decodeObjectOfClasses(classes, "root");
  // Separates a broken archive from a nil or missing root. Both return nothing, but only the first
  // writes to error, so a caller who needs the difference should pass in an empty string and look
  // at it afterwards.
  if (u->failed()) {
    if (error) *error = u->failureReason();
    return std::nullopt;
  }
  return v;
}

}  // namespace korv::xpc
