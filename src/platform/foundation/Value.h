// Foundation values: the plain C++ stand-ins for NSNull, NSNumber, NSString,
// NSData, NSArray, NSDictionary, NSError and file NSURLs, plus opaque objects
// (certificates, code objects) that higher layers define.
//
// Absent ("nil") is std::nullopt of std::optional<Value>; Null is NSNull.
// Values are immutable once built and cheap to copy for the sizes the system
// exchanges; they hold no references to the outside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korv::foundation {

class Value;
using Array = std::vector<Value>;
using Dictionary =
    std::map<std::string, Value>;  // string keys, sorted like NSDictionary's description

struct Null {
  bool operator==(const Null&) const = default;
};

// NSNumber: a boolean, a signed or unsigned 64-bit integer, or a double.
class Number {
 public:
  using Storage = std::variant<bool, int64_t, uint64_t, double>;
  Number() : v_(int64_t{0}) {}
  explicit Number(bool b) : v_(b) {}
  explicit Number(int32_t i) : v_(int64_t{i}) {}
  explicit Number(int64_t i) : v_(i) {}
  explicit Number(uint32_t u) : v_(uint64_t{u}) {}
  explicit Number(uint64_t u) : v_(u) {}
  explicit Number(double d) : v_(d) {}

  const Storage& storage() const { return v_; }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInteger() const {
    return std::holds_alternative<int64_t>(v_) || std::holds_alternative<uint64_t>(v_);
  }
  bool isDouble() const { return std::holds_alternative<double>(v_); }
  int64_t int64Value() const;
  uint64_t uint64Value() const;
  double doubleValue() const;
  bool boolValue() const { return int64Value() != 0 || doubleValue() != 0.0; }
  // True when the value is an integer that fits in an unsigned 32-bit word.
  bool fitsUInt32() const;
  std::string description() const;
  bool operator==(const Number& o) const;

 private:
  Storage v_;
};

struct Data {
  std::vector<uint8_t> bytes;
  bool operator==(const Data&) const = default;
};

// A file URL (NSURL fileURLWithPath:): only the path is kept.
struct URL {
  std::string path;
  bool operator==(const URL&) const = default;
};

// NSError: domain, code and user info. The localized description lives in the
// user info under "NSLocalizedDescription", as with NSError.
class Error {
 public:
  Error() = default;
  Error(std::string domain, int64_t code, Dictionary userInfo = {});
  static Error withDescription(std::string domain, int64_t code,
                               const std::string& localizedDescription);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }
  std::string localizedDescription() const;
  // "Error Domain=<domain> Code=<code> "<localized>" UserInfo={...}"
  std::string description() const;
  bool operator==(const Error&) const;

 private:
  std::string domain_;
  int64_t code_ = 0;
  Dictionary userInfo_;
};

inline constexpr const char* kNSLocalizedDescriptionKey = "NSLocalizedDescription";

// An object of a class defined above the platform layer's value kinds
// (a certificate, a code object). Compared by identity.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string className() const = 0;
  virtual std::string description() const = 0;
};
using ObjectRef = std::shared_ptr<const Object>;

class Value {
 public:
  using Storage =
      std::variant<Null, Number, std::string, Data, Array, Dictionary, Error, URL, ObjectRef>;

  Value() : v_(Null{}) {}
  Value(Null n) : v_(n) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(bool b) : v_(Number(b)) {}
  Value(int32_t i) : v_(Number(i)) {}
  Value(int64_t i) : v_(Number(i)) {}
  Value(uint32_t u) : v_(Number(u)) {}
  Value(uint64_t u) : v_(Number(u)) {}
  Value(double d) : v_(Number(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(URL u) : v_(std::move(u)) {}
  Value(ObjectRef o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }

  bool isNull() const { return std::holds_alternative<Null>(v_); }
  // Typed views: nullptr when the value is of another kind.
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Data* data() const { return std::get_if<Data>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  const Error* error() const { return std::get_if<Error>(&v_); }
  const URL* url() const { return std::get_if<URL>(&v_); }
  const Object* object() const {
    auto p = std::get_if<ObjectRef>(&v_);
    return p ? p->get() : nullptr;
  }

  // The Foundation class this value archives and describes as.
  std::string className() const;

  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

// -description of the value: a string prints as itself; collections print
// in the old-style property-list layout of NSArray/NSDictionary, nested four
// spaces per level, strings quoted where NSString quotes them.
std::string describe(const Value& v);
// The same for an optional value; absent prints "(null)".
std::string describe(const std::optional<Value>& v);
// The first `limit` bytes of describe(v) (all of it when shorter), built no
// further than that: for log lines, which are cut anyway.
std::string describe(const Value& v, size_t limit);
std::string describe(const Dictionary& d, size_t limit);

// Lookup helpers for dictionaries: nullptr when the key is missing.
const Value* find(const Dictionary& d, const std::string& key);
const std::string* findString(const Dictionary& d, const std::string& key);
const Dictionary* findDictionary(const Dictionary& d, const std::string& key);

}  // namespace korv::foundation

// The short name the whole tree uses for Foundation values, as std::filesystem
// is commonly `fs`.
namespace fnd = korv::foundation;
