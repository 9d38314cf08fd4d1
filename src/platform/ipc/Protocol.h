// A protocol description: the stand-in for an Objective-C @protocol as the
// XPC layer sees it. Each method is a selector with its object arguments
// and, when it takes a reply block, the reply's arguments. The classes
// declared for each position are the default allowed classes of an
// Interface made from the protocol.
//
//   Protocol p{"KRAXPCProtocol",
//              {{"executeRequest:withResponseHandler:", {requestClasses}, true, {responseClasses}},
//               {"getVersionWithReply:", {}, true, {ClassSet{kNSString}}}}};
//
// A protocol that extends another lists the parent's methods too
// (Protocol::extending).
//
// Thread safety: a value; immutable once shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/ClassSet.h"

namespace korv::ipc {

struct MethodDescription {
  std::string selector;
  // Declared classes of the call's arguments, one set per argument.
  std::vector<ClassSet> argumentClasses;
  bool hasReply = false;
  // Declared classes of the reply block's arguments, one set per argument.
  std::vector<ClassSet> replyClasses;
};

struct Protocol {
  std::string name;
  std::vector<MethodDescription> methods;

  // A protocol named `name` with the parent's methods followed by `more`.
  static Protocol extending(const Protocol& parent, std::string name,
                            std::vector<MethodDescription> more = {});
  const MethodDescription* method(const std::string& selector) const;
};

}  // namespace korv::ipc
