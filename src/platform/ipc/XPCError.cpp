/*
 * Turns a connection error code into an error whose text depends on the code and, for two codes,
 * on the service name.
 */
#include "platform/ipc/XPCError.h"

namespace korv::ipc {

fnd::Error makeConnectionError(int code, const std::string& serviceName,
                               const std::string& detail) {
  const std::string name = serviceName.empty() ? "anonymous" : serviceName;
  std::string text;
  switch (code) {
    case kNSXPCConnectionInterrupted:
      text = "The connection to service named " + name + " was interrupted.";
      break;
    case kNSXPCConnectionInvalid:
      text = "The connection to service named " + name + " was invalidated.";
      break;
    // Other codes, kNSXPCConnectionReplyInvalid included, share this text without the service
    // name; the error still carries the code itself.
    default:
      text = "Couldn't communicate with a helper application.";
      break;
  }
  fnd::Dictionary info{{fnd::kNSLocalizedDescriptionKey, text}};
  if (!detail.empty()) info.emplace("NSDebugDescription", detail);
  return fnd::Error(kNSCocoaErrorDomain, code, std::move(info));
}

}  // namespace korv::ipc
