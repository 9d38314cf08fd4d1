// KRXPCRequest: what to do (target bits, action), with which parameters,
// from which program. Immutable; travels as fnd::ObjectRef inside the XPC
// stand-in's arguments and archives as class "KRXPCRequest":
//
//   "TargetEncodingKey"       32-bit integer
//   "ActionEncodingKey"       32-bit integer
//   "RequestInfoEncodingKey"  dictionary or nil
//   "SourceAppIdentifier"     string or nil
//
// Decoding is lenient inside the record: missing integers read 0, an info
// that is not a dictionary and an identifier that is not a string become
// absent. What classes may appear at all is the transport's check
// (configureAllowedClasses).
//
// Thread safety: instances are immutable. The class-wide
// supportsSecureCoding flag is an atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/ipc/ClassSet.h"
#include "platform/ipc/SecureCoding.h"

class KRXPCRequest final : public korv::ipc::SecureCoding {
 public:
  // initWithTarget:action:info: the source identifier is the main bundle's.
  KRXPCRequest(int32_t target, int32_t action, std::optional<fnd::Dictionary> info);
  // All four fields given (the decoder; a sender with a bundle of its own).
  KRXPCRequest(int32_t target, int32_t action, std::optional<fnd::Dictionary> info,
               std::optional<std::string> sourceAppIdentifier);

  static std::shared_ptr<KRXPCRequest> initWithTarget(int32_t target, int32_t action,
                                                      std::optional<fnd::Dictionary> info);
  // initWithCoder:; nullptr only when the class does not support secure coding.
  static std::shared_ptr<KRXPCRequest> initWithCoder(korv::ipc::KeyedDecoder& coder);

  int32_t xpcTarget() const { return xpcTarget_; }
  int32_t xpcAction() const { return xpcAction_; }
  const std::optional<fnd::Dictionary>& requestInfo() const { return requestInfo_; }
  const std::optional<std::string>& sourceAppIdentifier() const { return sourceAppIdentifier_; }

  // "XPC Request with Target: (ORQ), Action: nativeCommandRequest requestInfo: {...}"
  std::string description() const override;
  // The first `limit` bytes of description(), built no further: log lines
  // are cut at the record's size, and an upload's text may be megabytes.
  std::string description(size_t limit) const;
  std::string className() const override { return "KRXPCRequest"; }
  void encodeWithCoder(korv::ipc::KeyedEncoder& coder) const override;
  bool secureCodingSupported() const override { return supportsSecureCoding(); }

  // The class property; initially true.
  static bool supportsSecureCoding();
  static void setSupportsSecureCoding(bool value);
  // The allowed-class entry that decodes this class.
  static korv::ipc::ClassDescription classDescription();

 private:
  int32_t xpcTarget_;
  int32_t xpcAction_;
  std::optional<fnd::Dictionary> requestInfo_;
  std::optional<std::string> sourceAppIdentifier_;
};

using KRXPCRequestRef = std::shared_ptr<const KRXPCRequest>;
