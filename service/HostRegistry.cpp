#include "HostRegistry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ServiceLog.h"

namespace lumo {

HostRegistry::HostRegistry(FactsLookup lookup)
    : lookup_(lookup ? std::move(lookup) : FactsLookup(&HostRegistry::procFacts)) {}

std::optional<ProcessFacts> HostRegistry::procFacts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) sits in parentheses and may itself hold
  // blanks and parentheses; the fields after it start behind the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  ProcessFacts facts;
  // Fields 3 (state), 4 (ppid), ... 22 (starttime).
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return std::nullopt;
    if (index == 4) facts.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (index == 22) facts.startTime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return facts;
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
