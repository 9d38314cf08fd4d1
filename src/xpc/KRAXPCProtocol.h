// KRAXPCProtocol: the two methods both ends of the service connection
// implement.
//
//   executeRequest:withResponseHandler:  a KRXPCRequest; reply: one KRXPCResponse
//   getVersionWithReply:                 no argument;   reply: one string
//
// A C++ implementation derives from KRAXPCProtocol and is exported with
// KRAXPCExportedObject; the other end is reached through KRAXPCRemoteProxy.
// Replies may be given from any thread, at most once; a handler that is
// never called leaves the peer waiting until the connection ends.
//
// configureAllowedClasses limits what may be decoded in both directions of
// executeRequest:withResponseHandler: to NSNull, NSDictionary, NSArray,
// NSData, NSString, NSError, NSNumber, KRXPCRequest and KRXPCResponse.
//
// Thread safety: implementations are called on the connection's queue;
// protocol() is built once (thread-safe static) and immutable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/ClassSet.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Protocol.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"

class KRAXPCProtocol {
 public:
  // The response is null when the peer answered nil or an object of another
  // allowed class.
  using ResponseHandler = std::function<void(KRXPCResponseRef response)>;
  // The version is nullopt when the peer answered nil or no string.
  using VersionReply = std::function<void(const std::optional<std::string>& version)>;

  static constexpr const char* kExecuteRequestSelector = "executeRequest:withResponseHandler:";
  static constexpr const char* kGetVersionSelector = "getVersionWithReply:";

  virtual ~KRAXPCProtocol() = default;
  // `request` is null when the peer sent nil or another allowed class.
  virtual void executeRequest(KRXPCRequestRef request, ResponseHandler handler) = 0;
  virtual void getVersionWithReply(VersionReply reply) = 0;

  // The protocol description: the request and response positions declare
  // their record class, the version reply NSString.
  static const korv::ipc::Protocol& protocol();
};

// The nine classes of configureAllowedClasses.
korv::ipc::ClassSet KRXPCAllowedClasses();

// Sets KRXPCAllowedClasses() for argument 0 of executeRequest:withResponseHandler:
// and for argument 0 of its reply.
void configureAllowedClasses(korv::ipc::Interface& interface);
