// NSXPCInterface: a protocol plus the classes allowed at each argument
// position, as the decoder of this end enforces them. Starts with the
// classes the protocol declares; setClasses replaces one position's set.
//
// Thread safety: configure before the interface is given to a connection;
// afterwards it is only read (from the connection's queue and reader).
#pragma once

#include <memory>
#include <string>

#include "platform/ipc/ClassSet.h"
#include "platform/ipc/Protocol.h"

namespace korv::ipc {

class Interface {
 public:
  // interfaceWithProtocol:
  explicit Interface(Protocol protocol);
  static std::shared_ptr<Interface> interfaceWithProtocol(const Protocol& protocol);

  const Protocol& protocol() const { return protocol_; }

  // setClasses:forSelector:argumentIndex:ofReply:. False (and nothing
  // changes) when the selector or position does not exist.
  bool setClasses(ClassSet classes, const std::string& selector, size_t argumentIndex,
                  bool ofReply);
  // classesForSelector:argumentIndex:ofReply:; nullptr for an unknown position.
  const ClassSet* classes(const std::string& selector, size_t argumentIndex, bool ofReply) const;
  const MethodDescription* method(const std::string& selector) const {
    return protocol_.method(selector);
  }

 private:
  Protocol protocol_;  // method descriptions carry the current class sets
};

}  // namespace korv::ipc
