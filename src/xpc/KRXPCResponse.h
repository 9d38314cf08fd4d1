// KRXPCResponse: how a request went (result code), why it failed (error),
// and result data (responseInfo). Immutable; archives as class
// "KRXPCResponse":
//
//   "ResultEncodingKey"        32-bit integer
//   "ErrorEncodingKey"         NSError or nil
//   "ResponseInfoEncodingKey"  dictionary or nil
//
// Decoding keeps the error only if it is an error and the info only if it
// is a dictionary; a missing result reads 0.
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

class KRXPCResponse final : public korv::ipc::SecureCoding {
 public:
  // initWithResult:error:responseInfo:, the designated constructor; the
  // defaults give initWithResult:, initWithResult:error:.
  explicit KRXPCResponse(int32_t result, std::optional<fnd::Error> error = std::nullopt,
                         std::optional<fnd::Dictionary> responseInfo = std::nullopt);

  static std::shared_ptr<KRXPCResponse> initWithResult(int32_t result);
  static std::shared_ptr<KRXPCResponse> initWithResult(int32_t result, fnd::Error error);
  static std::shared_ptr<KRXPCResponse> initWithResult(int32_t result,
                                                       fnd::Dictionary responseInfo);
  static std::shared_ptr<KRXPCResponse> initWithResult(int32_t result,
                                                       std::optional<fnd::Error> error,
                                                       std::optional<fnd::Dictionary> responseInfo);
  // Result 1 for true, 0 for false; no error, no info.
  static std::shared_ptr<KRXPCResponse> responseFromBoolResult(bool result);
  // initWithCoder:; nullptr only when the class does not support secure coding.
  static std::shared_ptr<KRXPCResponse> initWithCoder(korv::ipc::KeyedDecoder& coder);

  int32_t result() const { return result_; }
  const std::optional<fnd::Error>& error() const { return error_; }
  const std::optional<fnd::Dictionary>& responseInfo() const { return responseInfo_; }

  // "XPC Response with Result: Success Error: (null) ResponseInfo: {...}"
  std::string description() const override;
  // The first `limit` bytes of description(), built no further.
  std::string description(size_t limit) const;
  std::string className() const override { return "KRXPCResponse"; }
  void encodeWithCoder(korv::ipc::KeyedEncoder& coder) const override;
  bool secureCodingSupported() const override { return supportsSecureCoding(); }

  static bool supportsSecureCoding();
  static void setSupportsSecureCoding(bool value);
  static korv::ipc::ClassDescription classDescription();

 private:
  int32_t result_;
  std::optional<fnd::Error> error_;
  std::optional<fnd::Dictionary> responseInfo_;
};

using KRXPCResponseRef = std::shared_ptr<const KRXPCResponse>;
