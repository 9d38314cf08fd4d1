// The errors the XPC stand-in hands to proxy error handlers, in the
// NSCocoaErrorDomain codes of NSXPCConnection.
#pragma once

#include <string>

#include "platform/foundation/Value.h"

namespace korv::ipc {

inline constexpr const char* kNSCocoaErrorDomain = "NSCocoaErrorDomain";

// The peer went away (or the transport broke) while the connection was
// established: outstanding replies of a client connection get this.
inline constexpr int kNSXPCConnectionInterrupted = 4097;
// The connection could not be made, was invalidated by either side, or
// refused a message: outstanding and later messages get this.
inline constexpr int kNSXPCConnectionInvalid = 4099;
// A reply (or a message) could not be sent or delivered: the selector is not
// in the interface, the arguments do not match it, or they cannot be archived.
inline constexpr int kNSXPCConnectionReplyInvalid = 4101;

// An error of the domain above whose localized description names the
// service (or "anonymous" for a connection without a service name) and
// whose "NSDebugDescription" carries `detail` when it is not empty.
fnd::Error makeConnectionError(int code, const std::string& serviceName,
                               const std::string& detail = {});

}  // namespace korv::ipc
