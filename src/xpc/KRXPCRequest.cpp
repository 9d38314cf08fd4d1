/*
 * Builds, prints and archives an immutable request record. The three-argument constructor fills in
 * the main bundle's identifier and hands on to the four-argument one, which the decoder also uses,
 * so that a decoded request keeps the identifier it was archived with instead of taking this
 * program's. Encoding and decoding share four key strings, and a class-wide atomic flag decides
 * whether decoding yields an object at all.
 */
#include "xpc/KRXPCRequest.h"

#include <atomic>
#include <limits>

#include "platform/bundle/MainBundle.h"
#include "xpc/KRXPCCodes.h"

namespace {

std::atomic<bool> gSupportsSecureCoding{true};

constexpr const char* kTargetKey = "TargetEncodingKey";
constexpr const char* kActionKey = "ActionEncodingKey";
constexpr const char* kRequestInfoKey = "RequestInfoEncodingKey";
constexpr const char* kSourceAppKey = "SourceAppIdentifier";

std::optional<std::string> mainBundleIdentifier() {
  auto id = korv::bundle::MainBundle::bundleIdentifier();
  // An empty identifier becomes an absent one, so encodeWithCoder writes nil for it and not an
  // empty string.
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

KRXPCRequest::KRXPCRequest(int32_t target, int32_t action, std::optional<fnd::Dictionary> info)
    : KRXPCRequest(target, action, std::move(info), mainBundleIdentifier()) {}

KRXPCRequest::KRXPCRequest(int32_t target, int32_t action, std::optional<fnd::Dictionary> info,
                           std::optional<std::string> sourceAppIdentifier)
    : xpcTarget_(target),
      xpcAction_(action),
      requestInfo_(std::move(info)),
      sourceAppIdentifier_(std::move(sourceAppIdentifier)) {}

std::shared_ptr<KRXPCRequest> KRXPCRequest::initWithTarget(int32_t target, int32_t action,
                                                           std::optional<fnd::Dictionary> info) {
  return std::make_shared<KRXPCRequest>(target, action, std::move(info));
}

std::shared_ptr<KRXPCRequest> KRXPCRequest::initWithCoder(korv::ipc::KeyedDecoder& coder) {
  // Tested before the first key is read: with the flag off, the coder is left untouched.
  if (!supportsSecureCoding()) return nullptr;
  const int32_t action = coder.decodeInt32ForKey(kActionKey);
  const int32_t target = coder.decodeInt32ForKey(kTargetKey);
  std::optional<fnd::Dictionary> info =
      korv::ipc::takeDictionary(coder.decodeObjectForKey(kRequestInfoKey));
  std::optional<std::string> source;
  if (auto v = coder.decodeObjectForKey(kSourceAppKey); v && v->string()) source = *v->string();
  return std::make_shared<KRXPCRequest>(target, action, std::move(info), std::move(source));
}

std::string KRXPCRequest::description() const {
  return description(std::numeric_limits<size_t>::max());
}

std::string KRXPCRequest::description(size_t limit) const {
  std::string text = "XPC Request with Target: " + KRXPCTargetDescription(xpcTarget_) +
                     ", Action: " + KRXPCActionName(xpcAction_) + " requestInfo: ";
  // The fixed part alone may fill the limit; a limit of 10 gives "XPC Reques". Returning here also
  // keeps the unsigned limit - text.size() below from wrapping round to a huge number.
  if (text.size() >= limit) return text.substr(0, limit);
  text += requestInfo_ ? fnd::describe(*requestInfo_, limit - text.size()) : std::string("(null)");
  // "(null)" is appended whole and may run past the limit, so the cut is made here.
  if (text.size() > limit) text.resize(limit);
  return text;
}

void KRXPCRequest::encodeWithCoder(korv::ipc::KeyedEncoder& coder) const {
  coder.encodeInt32(xpcTarget_, kTargetKey);
  coder.encodeInt32(xpcAction_, kActionKey);
  if (requestInfo_) {
    coder.encodeDictionary(*requestInfo_, kRequestInfoKey);
  } else {
    coder.encodeObject(std::nullopt, kRequestInfoKey);
  }
  if (sourceAppIdentifier_) {
    coder.encodeString(*sourceAppIdentifier_, kSourceAppKey);
  } else {
    coder.encodeObject(std::nullopt, kSourceAppKey);
  }
}

bool KRXPCRequest::supportsSecureCoding() {
  return gSupportsSecureCoding.load();
}
void KRXPCRequest::setSupportsSecureCoding(bool value) {
  gSupportsSecureCoding.store(value);
}

korv::ipc::ClassDescription KRXPCRequest::classDescription() {
  return korv::ipc::ClassDescription(
      "KRXPCRequest",
      [](korv::ipc::KeyedDecoder& coder) -> std::shared_ptr<const korv::ipc::SecureCoding> {
        return initWithCoder(coder);
      },
      &KRXPCRequest::supportsSecureCoding);
}
