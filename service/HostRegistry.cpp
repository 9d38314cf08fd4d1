#include "HostRegistry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ServiceLog.h"
#include "platform/security/AuditToken.h"

namespace lumo {

HostRegistry::HostRegistry(FactsLookup lookup)
    : lookup_(lookup ? std::move(lookup) : FactsLookup(&HostRegistry::procFacts)) {}

std::optional<ProcessFacts> HostRegistry::procFacts(pid_t pid) {
  auto stat = korv::platform::readProcessStat(pid);
  if (!stat) return std::nullopt;
  return ProcessFacts{stat->parent, stat->startTime};
}

bool HostRegistry::add(ConnectionId id, pid_t pid, uint32_t startTimeLow32) {
  auto newcomer = lookup_(pid);
  // A pid that names another process by now: the peer is gone, and the
  // parent read would be a stranger's.
  if (newcomer && static_cast<uint32_t>(newcomer->startTime) != startTimeLow32) {
    newcomer.reset();
  }
  std::lock_guard lock(mutex_);
  Host host{pid, startTimeLow32, false};
  // A peer whose parent cannot be read (already gone) cannot share a parent
  // with anyone; its requests will fail on their own when it has exited.
  // Parent 1 (or 0) is no browser: it is init adopting an orphan.
  if (newcomer && newcomer->parent > 1) {
    for (const auto& [otherId, other] : hosts_) {
      if (other.refused || other.pid == pid) continue;
      auto facts = lookup_(other.pid);
      if (!facts || static_cast<uint32_t>(facts->startTime) != other.startTimeLow32) continue;
      if (facts->parent == newcomer->parent) {
        host.refused = true;
        ServiceLog::info("host pid {} refused: pid {} of the same parent {} is connected", pid,
                         other.pid, newcomer->parent);
        break;
      }
    }
  }
  hosts_[id] = host;
  return !host.refused;
}

void HostRegistry::remove(ConnectionId id) {
  std::lock_guard lock(mutex_);
  hosts_.erase(id);
}

bool HostRegistry::isRefused(ConnectionId id) const {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(id);
  return it != hosts_.end() && it->second.refused;
}

std::vector<std::pair<HostRegistry::ConnectionId, pid_t>> HostRegistry::acceptedHosts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<ConnectionId, pid_t>> out;
  for (const auto& [id, host] : hosts_) {
    if (!host.refused) out.emplace_back(id, host.pid);
  }
  return out;
}

}  // namespace lumo
