// Allowed-class sets: what a decoder may instantiate from an archive.
//
// A class is named by its archived class name ("NSDictionary",
// "KRXPCRequest"). Foundation value classes need only their name: the
// archive decoder knows their layouts. A class defined above the platform
// layer brings its decode function (its initWithCoder:) and its
// supportsSecureCoding flag; an archive can only make the decoder run code
// that the receiving side put into the set itself.
//
// The mutable Foundation class names an archive may carry (NSMutableArray,
// NSMutableDictionary, NSMutableString, NSMutableData) are accepted where
// their immutable base class is allowed, as a subclass would be. The
// decision uses this fixed table, never the "$classes" list of the archive,
// which the sender controls.
//
// Thread safety: a ClassSet is a value; concurrent readers are fine.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace korv::ipc {

class KeyedDecoder;
class SecureCoding;

// Foundation class names as archives carry them.
inline constexpr const char* kNSNull = "NSNull";
inline constexpr const char* kNSNumber = "NSNumber";
inline constexpr const char* kNSString = "NSString";
inline constexpr const char* kNSData = "NSData";
inline constexpr const char* kNSArray = "NSArray";
inline constexpr const char* kNSDictionary = "NSDictionary";
inline constexpr const char* kNSError = "NSError";

// Builds an object from a decoder positioned on its archived dictionary.
// Answers nullptr when the object cannot be built; the archive is then
// refused as malformed.
using DecodeFunction = std::function<std::shared_ptr<const SecureCoding>(KeyedDecoder&)>;

struct ClassDescription {
  std::string name;
  // Empty for the Foundation value classes above.
  DecodeFunction decode;
  // The class's supportsSecureCoding; a class answering false is refused
  // when decoding and when encoding. Empty means true.
  std::function<bool()> supportsSecureCoding;

  ClassDescription(const char* foundationName) : name(foundationName) {}
  ClassDescription(std::string foundationName) : name(std::move(foundationName)) {}
  ClassDescription(std::string className, DecodeFunction decodeFunction,
                   std::function<bool()> secureCoding = {})
      : name(std::move(className)),
        decode(std::move(decodeFunction)),
        supportsSecureCoding(std::move(secureCoding)) {}
};

class ClassSet {
 public:
  ClassSet() = default;
  ClassSet(std::initializer_list<ClassDescription> classes);

  void insert(ClassDescription description);
  // True when an archived object of `archivedName` may be decoded: the name
  // or its immutable Foundation base is in the set.
  bool allows(std::string_view archivedName) const;
  // The description `archivedName` resolves to, or nullptr.
  const ClassDescription* find(std::string_view archivedName) const;
  bool empty() const { return classes_.empty(); }
  size_t size() const { return classes_.size(); }
  // Class names in the set, sorted.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ClassDescription, std::less<>> classes_;
};

// The immutable Foundation base class of an archived Foundation class name
// ("NSMutableArray" -> "NSArray"); the name itself otherwise (then a view of
// `archivedName`, valid as long as it is).
std::string_view foundationBaseClass(std::string_view archivedName);

}  // namespace korv::ipc
