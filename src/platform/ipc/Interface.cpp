/*
 * Holds a protocol with the class sets allowed at its argument and reply positions: setClasses
 * replaces one set in the interface's own protocol copy, and classes looks the current one up.
 */
#include "platform/ipc/Interface.h"

namespace korv::ipc {

Interface::Interface(Protocol protocol) : protocol_(std::move(protocol)) {}

std::shared_ptr<Interface> Interface::interfaceWithProtocol(const Protocol& protocol) {
  return std::make_shared<Interface>(protocol);
}

bool Interface::setClasses(ClassSet classes, const std::string& selector, size_t argumentIndex,
                           bool ofReply) {
  for (auto& m : protocol_.methods) {
    if (m.selector != selector) continue;
    auto& sets = ofReply ? m.replyClasses : m.argumentClasses;
    // Both refusals come before the assignment, so false leaves the sets as they were. With two
    // sets, index 2 is already out of range.
    if ((ofReply && !m.hasReply) || argumentIndex >= sets.size()) return false;
    sets[argumentIndex] = std::move(classes);
    return true;
  }
  return false;
}

const ClassSet* Interface::classes(const std::string& selector, size_t argumentIndex,
                                   bool ofReply) const {
  const auto* m = protocol_.method(selector);
  if (!m) return nullptr;
  const auto& sets = ofReply ? m->replyClasses : m->argumentClasses;
  return argumentIndex < sets.size() ? &sets[argumentIndex] : nullptr;
}

}  // namespace korv::ipc
