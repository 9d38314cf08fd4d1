// Keyed coding: what a class above the platform layer implements to travel
// in an archive (NSSecureCoding's encodeWithCoder:/initWithCoder:), and the
// coder interfaces it sees.
//
//   class KRXPCRequest : public korv::ipc::SecureCoding {
//     std::string className() const override { return "KRXPCRequest"; }
//     void encodeWithCoder(KeyedEncoder& c) const override {
//       c.encodeInt32(target_, "TargetEncodingKey");
//       c.encodeObject(info_, "RequestInfoEncodingKey");   // nullopt: nil
//     }
//   };
//
// Decoding goes through the DecodeFunction of the class's ClassDescription
// (ClassSet.h), which reads with KeyedDecoder. Decoders never throw: a
// missing key reads as 0 / absent, and an object that breaks the archive's
// rules (a class outside the allowed set, nesting too deep, a reference
// cycle) reads as absent and marks the whole archive as refused (failed()).
//
// Thread safety: coders are used by one thread at a time, inside one encode
// or decode call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace korv::ipc {

class KeyedEncoder;

// An object that archives itself. Instances are immutable after
// construction and are passed around as fnd::ObjectRef inside fnd::Value.
class SecureCoding : public fnd::Object {
 public:
  // The archived "$classname".
  std::string className() const override = 0;
  // The archived "$classes": the class and its superclasses, most derived
  // first. Default: {className(), "NSObject"}.
  virtual std::vector<std::string> classHierarchy() const;
  virtual void encodeWithCoder(KeyedEncoder& coder) const = 0;
  // The class's supportsSecureCoding; an object answering false cannot be
  // encoded. Default: true.
  virtual bool secureCodingSupported() const { return true; }
};

class KeyedEncoder {
 public:
  virtual ~KeyedEncoder() = default;
  // Numbers are written inline in the object's dictionary, as
  // NSKeyedArchiver does for encodeInt32:forKey: and friends.
  virtual void encodeInt32(int32_t value, std::string_view key) = 0;
  virtual void encodeInt64(int64_t value, std::string_view key) = 0;
  virtual void encodeBool(bool value, std::string_view key) = 0;
  virtual void encodeDouble(double value, std::string_view key) = 0;
  // Objects are written as UID references; nullopt writes the "$null"
  // reference. A value that cannot be archived (a URL, an object that is
  // not SecureCoding) makes the whole encoding fail.
  virtual void encodeObject(const std::optional<fnd::Value>& value, std::string_view key) = 0;
  // encodeObject for a dictionary or a string held outside a Value: the
  // same archive, without copying the value into a Value first (a record's
  // parameters may hold a 16 MiB upload).
  virtual void encodeDictionary(const fnd::Dictionary& value, std::string_view key) {
    encodeObject(fnd::Value(value), key);
  }
  virtual void encodeString(std::string_view value, std::string_view key) {
    encodeObject(fnd::Value(std::string(value)), key);
  }
};

// The dictionary inside a decoded value, moved out rather than copied;
// nullopt when the value is absent or holds something else.
inline std::optional<fnd::Dictionary> takeDictionary(std::optional<fnd::Value>&& value) {
  if (!value || !value->dictionary()) return std::nullopt;
  // `value` is the caller's own non-const object, spent by this call.
  return std::move(*const_cast<fnd::Dictionary*>(value->dictionary()));
}

class KeyedDecoder {
 public:
  virtual ~KeyedDecoder() = default;
  virtual bool containsValueForKey(std::string_view key) const = 0;
  // A missing key, a value of another kind, or an integer outside the
  // type's range reads as 0 (false). Reals are truncated, booleans are 0/1.
  virtual int32_t decodeInt32ForKey(std::string_view key) = 0;
  virtual int64_t decodeInt64ForKey(std::string_view key) = 0;
  virtual bool decodeBoolForKey(std::string_view key) = 0;
  virtual double decodeDoubleForKey(std::string_view key) = 0;
  // The object under `key`, decoded under the allowed classes in force for
  // the enclosing decode. Absent for a missing key or "$null". A refused
  // object also reads as absent and sets failed().
  virtual std::optional<fnd::Value> decodeObjectForKey(std::string_view key) = 0;
  // True once anything in the archive was refused; the caller that opened
  // the archive then drops the whole message.
  virtual bool failed() const = 0;
};

}  // namespace korv::ipc
