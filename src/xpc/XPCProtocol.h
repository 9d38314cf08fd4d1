// XPCProtocol: the monitoring service's protocol, which extends
// KRAXPCProtocol. Its further methods serve other clients of the service;
// this program sends only the two inherited ones, so only those are
// declared.
#pragma once

#include "platform/ipc/Protocol.h"
#include "xpc/KRAXPCProtocol.h"

class XPCProtocol : public KRAXPCProtocol {
 public:
  // KRAXPCProtocol's methods under the name "XPCProtocol".
  static const korv::ipc::Protocol& protocol();
};
