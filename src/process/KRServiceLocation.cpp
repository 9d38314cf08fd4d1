#include "process/KRServiceLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "korv/BuildSettings.h"
#include "platform/security/AuditToken.h"
#include "platform/security/PathControl.h"

namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::optional<std::string> readSmall(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[128];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::string pidLine(pid_t pid, uint64_t start) {
  return std::to_string(pid) + " " + std::to_string(start) + "\n";
}

}  // namespace

std::string KRServiceLocation::executablePath() {
  return fromEnvironment(korv::build::kServicePathEnv, korv::build::kServicePath);
}

std::string KRServiceLocation::runtimeDirectory() {
  return fromEnvironment(
      korv::build::kServiceRuntimeDirEnv,
      fromEnvironment(korv::build::kServiceSocketDirEnv, korv::build::kServiceSocketDir).c_str());
}

std::string KRServiceLocation::pidFilePath() {
  return runtimeDirectory() + "/" + kPidFileName;
}

korv::Result<void> KRServiceLocation::writePidFile() {
  using korv::Failure;
  const pid_t self = ::getpid();
  auto start = korv::security::processStartTime(self);
  if (!start) return Failure{"cannot read this process's start time"};
  const std::string path = pidFilePath();
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Failure{"cannot create " + temp + ": " + std::strerror(errno)};
  const std::string line = pidLine(self, *start);
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return Failure{"cannot write " + path + ": " + reason};
  }
  return {};
}

void KRServiceLocation::removePidFile() {
  const std::string path = pidFilePath();
  auto start = korv::security::processStartTime(::getpid());
  auto text = readSmall(path, kMaxPidFileBytes);
  if (start && text && *text == pidLine(::getpid(), *start)) ::unlink(path.c_str());
}

korv::Result<pid_t> KRServiceLocation::servicePid() {
  return pidFromFile(pidFilePath());
}

korv::Result<pid_t> KRServiceLocation::pidFromFile(const std::string& path) {
  using korv::Failure;
  auto controlled = korv::security::isPathControlledBy(path, korv::security::FileKind::Regular, 0);
  if (!controlled)
    return Failure{"the service's pid file is not root's alone: " + controlled.error()};
  auto text = readSmall(path, kMaxPidFileBytes);
  if (!text) return Failure{"cannot read the service's pid file " + path};
  // "<pid> <start time>\n"
  int64_t pid = 0;
  uint64_t start = 0;
  const char* p = text->data();
  const char* end = p + text->size();
  auto r1 = std::from_chars(p, end, pid);
  const bool shaped = r1.ec == std::errc() && r1.ptr < end && *r1.ptr == ' ' && [&] {
    auto r2 = std::from_chars(r1.ptr + 1, end, start);
    return r2.ec == std::errc() && r2.ptr + 1 == end && *r2.ptr == '\n';
  }();
  if (!shaped || pid <= 0 || pid > 4'194'304) {  // pid_max is at most 2^22 on Linux
    return Failure{"the service's pid file " + path + " is malformed"};
  }
  // The process must still be the one recorded, and run as root.
  auto token = korv::security::AuditToken::forProcess(static_cast<pid_t>(pid));
  if (!token || token->pidVersion() != static_cast<uint32_t>(start) ||
      korv::security::processStartTime(static_cast<pid_t>(pid)) != start) {
    return Failure{"the service's pid file names process " + std::to_string(pid) +
                   ", which is no longer running"};
  }
  if (token->euid() != 0) {
    return Failure{"the service's pid file names process " + std::to_string(pid) +
                   ", which does not run as root"};
  }
  return static_cast<pid_t>(pid);
}
