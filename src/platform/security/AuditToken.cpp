#include "platform/security/AuditToken.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace korv::security {

AuditToken AuditToken::make(pid_t pid, uid_t uid, gid_t gid, uint32_t pidVersion) {
  AuditToken t;
  t.val = {static_cast<uint32_t>(uid),
           static_cast<uint32_t>(uid),
           static_cast<uint32_t>(gid),
           static_cast<uint32_t>(uid),
           static_cast<uint32_t>(gid),
           static_cast<uint32_t>(pid),
           0,
           pidVersion};
  return t;
}

std::optional<AuditToken> AuditToken::forProcess(pid_t pid) {
  auto start = processStartTime(pid);
  if (!start) return std::nullopt;
  // The effective ids from /proc/<pid>/status ("Uid:" real, effective, ...),
  // not the owner of /proc/<pid>: a process that makes itself non-dumpable
  // gets a directory owned by root whatever user it runs as.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::optional<uint32_t> uid, gid;
  while (std::getline(in, line) && !(uid && gid)) {
    std::istringstream fields(line);
    std::string key;
    uint32_t real = 0, effective = 0;
    if (!(fields >> key >> real >> effective)) continue;
    if (key == "Uid:") uid = effective;
    if (key == "Gid:") gid = effective;
  }
  if (!uid || !gid) return std::nullopt;
  // Read after the ids: the same start time proves they were the process's.
  if (processStartTime(pid) != start) return std::nullopt;
  return make(pid, *uid, *gid, static_cast<uint32_t>(*start));
}

std::vector<uint8_t> AuditToken::bytes() const {
  std::vector<uint8_t> out(sizeof(val));
  std::memcpy(out.data(), val.data(), sizeof(val));
  return out;
}

std::optional<AuditToken> AuditToken::fromBytes(const std::vector<uint8_t>& bytes) {
  AuditToken t;
  if (bytes.size() != sizeof(t.val)) return std::nullopt;
  std::memcpy(t.val.data(), bytes.data(), sizeof(t.val));
  return t;
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may itself contain
  // spaces and parentheses: count fields after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  ProcessStat stat;
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return std::nullopt;
    if (index == 4) stat.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (index == 22) stat.startTime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return stat;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  auto stat = readProcessStat(pid);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

}  // namespace korv::security
