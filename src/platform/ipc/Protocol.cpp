/*
 * Builds and searches method lists in order, so a selector present in both the parent and `more`
 * resolves to the parent's entry.
 */
#include "platform/ipc/Protocol.h"

namespace korv::ipc {

Protocol Protocol::extending(const Protocol& parent, std::string name,
                             std::vector<MethodDescription> more) {
  Protocol p{std::move(name), parent.methods};
  for (auto& m : more) p.methods.push_back(std::move(m));
  return p;
}

const MethodDescription* Protocol::method(const std::string& selector) const {
  for (const auto& m : methods) {
    if (m.selector == selector) return &m;
  }
  return nullptr;
}

}  // namespace korv::ipc
