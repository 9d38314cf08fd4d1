/*
 * Builds, prints and archives an immutable response record. The factory overloads all end in the
 * one constructor, which leaves out what the caller did not give. Encoding writes all three keys,
 * with nil for an absent part, and decoding reads the same keys back unless the class-wide atomic
 * flag is off. Printing adds one part after another while there is room.
 */
#include "xpc/KRXPCResponse.h"

#include <atomic>
#include <limits>

#include "xpc/KRXPCCodes.h"

namespace {

std::atomic<bool> gSupportsSecureCoding{true};

constexpr const char* kResultKey = "ResultEncodingKey";
constexpr const char* kErrorKey = "ErrorEncodingKey";
constexpr const char* kResponseInfoKey = "ResponseInfoEncodingKey";

}  // namespace

KRXPCResponse::KRXPCResponse(int32_t result, std::optional<fnd::Error> error,
                             std::optional<fnd::Dictionary> responseInfo)
    : result_(result), error_(std::move(error)), responseInfo_(std::move(responseInfo)) {}

std::shared_ptr<KRXPCResponse> KRXPCResponse::initWithResult(int32_t result) {
  return std::make_shared<KRXPCResponse>(result);
}
std::shared_ptr<KRXPCResponse> KRXPCResponse::initWithResult(int32_t result, fnd::Error error) {
  return std::make_shared<KRXPCResponse>(result, std::move(error));
}
std::shared_ptr<KRXPCResponse> KRXPCResponse::initWithResult(int32_t result,
                                                             fnd::Dictionary responseInfo) {
  return std::make_shared<KRXPCResponse>(result, std::nullopt, std::move(responseInfo));
}
std::shared_ptr<KRXPCResponse> KRXPCResponse::initWithResult(
    int32_t result, std::optional<fnd::Error> error, std::optional<fnd::Dictionary> responseInfo) {
  return std::make_shared<KRXPCResponse>(result, std::move(error), std::move(responseInfo));
}

std::shared_ptr<KRXPCResponse> KRXPCResponse::responseFromBoolResult(bool result) {
  return std::make_shared<KRXPCResponse>(result ? KRXPCResultSuccess : KRXPCResultFailure);
}

std::shared_ptr<KRXPCResponse> KRXPCResponse::initWithCoder(korv::ipc::KeyedDecoder& coder) {
  if (!supportsSecureCoding()) return nullptr;
  // A missing result reads as 0, which is KRXPCResultFailure, so an incomplete record does not
  // pass for a success.
  const int32_t result = coder.decodeInt32ForKey(kResultKey);
  std::optional<fnd::Error> error;
  if (auto v = coder.decodeObjectForKey(kErrorKey); v && v->error()) error = *v->error();
  std::optional<fnd::Dictionary> info =
      korv::ipc::takeDictionary(coder.decodeObjectForKey(kResponseInfoKey));
  return std::make_shared<KRXPCResponse>(result, std::move(error), std::move(info));
}

std::string KRXPCResponse::description() const {
  return description(std::numeric_limits<size_t>::max());
}

std::string KRXPCResponse::description(size_t limit) const {
  std::string text = "XPC Response with Result: " + KRXPCResultName(result_) + " Error: ";
  // The same test guards the parts that follow, because limit - text.size() is unsigned and would
  // wrap. With result 1, no error and a limit of 45, the prefix takes 41 bytes and "(null)" brings
  // it to 47; the info part is then skipped and the last step cuts the text to end in "(nul".
  if (text.size() < limit) {
    text +=
        error_ ? fnd::describe(fnd::Value(*error_), limit - text.size()) : std::string("(null)");
  }
  // The label is appended whole, so it can pass the limit by itself: from 47 bytes it goes to 62,
  // and with a limit of 50 the info is skipped and the cut leaves " Re" of the label.
  if (text.size() < limit) text += " ResponseInfo: ";
  if (text.size() < limit) {
    text +=
        responseInfo_ ? fnd::describe(*responseInfo_, limit - text.size()) : std::string("(null)");
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

void KRXPCResponse::encodeWithCoder(korv::ipc::KeyedEncoder& coder) const {
  coder.encodeInt32(result_, kResultKey);
  // The error has to be wrapped as a Value for encodeObject; the decoder unwraps it again with
  // v->error().
  coder.encodeObject(error_ ? std::optional<fnd::Value>(*error_) : std::nullopt, kErrorKey);
  if (responseInfo_) {
    coder.encodeDictionary(*responseInfo_, kResponseInfoKey);
  } else {
    coder.encodeObject(std::nullopt, kResponseInfoKey);
  }
}

bool KRXPCResponse::supportsSecureCoding() {
  return gSupportsSecureCoding.load();
}
void KRXPCResponse::setSupportsSecureCoding(bool value) {
  gSupportsSecureCoding.store(value);
}

korv::ipc::ClassDescription KRXPCResponse::classDescription() {
  return korv::ipc::ClassDescription(
      "KRXPCResponse",
      [](korv::ipc::KeyedDecoder& coder) -> std::shared_ptr<const korv::ipc::SecureCoding> {
        return initWithCoder(coder);
      },
      &KRXPCResponse::supportsSecureCoding);
}
