/*
 * Builds the tables that tell the ipc layer which selectors exist and which classes may be decoded
 * for them. The static descriptions are built on first call, and the class set is applied
 * separately to each Interface before its connection resumes.
 */
#include "xpc/KRAXPCProtocol.h"

#include "xpc/XPCProtocol.h"

using korv::ipc::ClassSet;
using korv::ipc::MethodDescription;
using korv::ipc::Protocol;

const Protocol& KRAXPCProtocol::protocol() {
  static const Protocol p{
      "KRAXPCProtocol",
      {
          MethodDescription{kExecuteRequestSelector,
                            {ClassSet{KRXPCRequest::classDescription()}},
                            true,
                            {ClassSet{KRXPCResponse::classDescription()}}},
          MethodDescription{kGetVersionSelector, {}, true, {ClassSet{korv::ipc::kNSString}}},
      }};
  return p;
}

const Protocol& XPCProtocol::protocol() {
  // Adds no methods of its own, so both protocols describe the same two selectors and differ only
  // in name.
  static const Protocol p = Protocol::extending(KRAXPCProtocol::protocol(), "XPCProtocol");
  return p;
}

ClassSet KRXPCAllowedClasses() {
  using namespace korv::ipc;
  return ClassSet{kNSNull,
                  kNSDictionary,
                  kNSArray,
                  kNSData,
                  kNSString,
                  kNSError,
                  kNSNumber,
                  KRXPCRequest::classDescription(),
                  KRXPCResponse::classDescription()};
}

void configureAllowedClasses(korv::ipc::Interface& interface) {
  const ClassSet classes = KRXPCAllowedClasses();
  interface.setClasses(classes, KRAXPCProtocol::kExecuteRequestSelector, 0, false);
  // The final flag picks the direction: false is the request argument, true the argument of its
  // reply.
  interface.setClasses(classes, KRAXPCProtocol::kExecuteRequestSelector, 0, true);
}
