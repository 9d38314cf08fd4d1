#include "HostRegistry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ServiceLog.h"
#include "platform/security/AuditToken.h"

namespace korv::service {

HostRegistry::HostRegistry(FactsLookup lookup, ExecutableLookup executable)
    : lookup_(lookup ? std::move(lookup) : FactsLookup(&HostRegistry::procFacts)),
      executable_(executable ? std::move(executable)
                             : ExecutableLookup(&HostRegistry::procExecutable)) {}

std::string HostRegistry::procExecutable(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

std::optional<ProcessFacts> HostRegistry::procFacts(pid_t pid) {
  auto stat = korv::security::readProcessStat(pid);
  if (!stat) return std::nullopt;
  return ProcessFacts{stat->parent, stat->startTime};
}

bool HostRegistry::add(ConnectionId id, pid_t pid, uint32_t startTimeLow32, uid_t uid) {
  auto newcomer = lookup_(pid);
  // A pid that names another process by now: the peer is gone, and the
  // parent read would be a stranger's.
  if (newcomer && static_cast<uint32_t>(newcomer->startTime) != startTimeLow32) {
    newcomer.reset();
  }
  HostStatus status;
  status.pid = pid;
  status.uid = uid;
  status.connectedSince = std::chrono::system_clock::now();
  if (newcomer) {
    status.parent = newcomer->parent;
    status.parentExecutable = executable_(newcomer->parent);
  }
  korv::foundation::MutexLock lock(mutex_);
  Host host{pid, startTimeLow32, false, std::move(status)};
  // A peer whose parent cannot be read (already gone) cannot share a parent
  // with anyone; its requests will fail on their own when it has exited.
  // Parent 1 (or 0) is no browser: it is init adopting an orphan.
  if (newcomer && newcomer->parent > 1) {
    for (const auto& [otherId, other] : hosts_) {
      // Only a host that connected under the same parent can still have it:
      // a process's parent changes only when the parent dies, to init or a
      // subreaper, neither of them a browser that started hosts. So an
      // accept reads the hosts of its own browser, not every host.
      if (other.refused || other.pid == pid || other.status.parent != newcomer->parent) continue;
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
  host.status.refused = host.refused;
  const bool accepted = !host.refused;
  hosts_[id] = std::move(host);
  return accepted;
}

void HostRegistry::remove(ConnectionId id) {
  korv::foundation::MutexLock lock(mutex_);
  hosts_.erase(id);
}

bool HostRegistry::isRefused(ConnectionId id) const {
  korv::foundation::MutexLock lock(mutex_);
  auto it = hosts_.find(id);
  return it != hosts_.end() && it->second.refused;
}

void HostRegistry::countRequest(ConnectionId id) {
  korv::foundation::MutexLock lock(mutex_);
  auto it = hosts_.find(id);
  if (it != hosts_.end()) ++it->second.status.requests;
}

void HostRegistry::setUnverified(ConnectionId id, std::string reason) {
  korv::foundation::MutexLock lock(mutex_);
  auto it = hosts_.find(id);
  if (it != hosts_.end()) it->second.status.unverified = std::move(reason);
}

void HostRegistry::countEvent(ConnectionId id) {
  korv::foundation::MutexLock lock(mutex_);
  auto it = hosts_.find(id);
  if (it != hosts_.end()) ++it->second.status.events;
}

std::string HostRegistry::parentExecutableOf(ConnectionId id) const {
  korv::foundation::MutexLock lock(mutex_);
  auto it = hosts_.find(id);
  return it == hosts_.end() ? std::string() : it->second.status.parentExecutable;
}

std::vector<HostStatus> HostRegistry::status() const {
  korv::foundation::MutexLock lock(mutex_);
  std::vector<HostStatus> out;
  out.reserve(hosts_.size());
  // Connection ids grow with every connection: map order is connection order.
  for (const auto& [id, host] : hosts_) out.push_back(host.status);
  return out;
}

std::vector<std::pair<HostRegistry::ConnectionId, pid_t>> HostRegistry::acceptedHosts() const {
  korv::foundation::MutexLock lock(mutex_);
  std::vector<std::pair<ConnectionId, pid_t>> out;
  for (const auto& [id, host] : hosts_) {
    // A connection that failed a caller check is no host: it is sent nothing
    // (an operator's command waits on no connection a user holds open
    // without reading).
    if (!host.refused && host.status.unverified.empty()) out.emplace_back(id, host.pid);
  }
  return out;
}

}  // namespace korv::service
