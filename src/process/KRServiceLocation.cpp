#include "process/KRServiceLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "korv/BuildSettings.h"
#include "platform/foundation/FileHandle.h"
#include "platform/security/AuditToken.h"
#include "platform/security/PathControl.h"
#include "platform/security/TrustedEnvironment.h"

namespace {

// Ignored by a set-user-id or set-group-id host (TrustedEnvironment.h).
std::string fromEnvironment(const char* name, const std::string& fallback) {
  return korv::security::trustedEnvironmentValue(name).value_or(fallback);
}

// Reads at most `limit` bytes from `fd`, which it closes; nullopt when
// there are more.
std::optional<std::string> readSmallFrom(korv::foundation::FileHandle fd, size_t limit) {
  std::string out;
  char buffer[128];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::optional<std::string> readSmall(const std::string& path, size_t limit) {
  korv::foundation::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  return readSmallFrom(std::move(fd), limit);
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
      fromEnvironment(korv::build::kServiceSocketDirEnv, korv::build::kServiceSocketDir));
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
  // Written into the folder the hosts will check, through the descriptor
  // of this process's own check of it: nobody else may control it.
  auto folder = korv::security::openControlledPath(
      runtimeDirectory(), korv::security::FileKind::Directory, ::geteuid());
  if (!folder) return Failure{"cannot write " + path + ": " + folder.error()};
  const int dir = folder->fd();
  const std::string tempName = std::string(kPidFileName) + ".tmp";
  ::unlinkat(dir, tempName.c_str(), 0);
  korv::foundation::FileHandle fd(
      ::openat(dir, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return Failure{"cannot create " + temp + ": " + std::strerror(errno)};
  const std::string line = pidLine(self, *start);
  const bool written =
      ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
      ::fchmod(fd.get(), 0644) == 0;
  fd.reset();
  if (!written || ::renameat(dir, tempName.c_str(), dir, kPidFileName) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlinkat(dir, tempName.c_str(), 0);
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

korv::Result<korv::dispatch::PinnedProcess> KRServiceLocation::pinnedService() {
  return pinServiceFromFile(pidFilePath());
}

korv::Result<pid_t> KRServiceLocation::servicePid() {
  return pidFromFile(pidFilePath());
}

korv::Result<pid_t> KRServiceLocation::pidFromFile(const std::string& path) {
  auto pinned = pinServiceFromFile(path);
  if (!pinned) return korv::Failure{pinned.error()};
  return pinned->pid();
}

korv::Result<korv::dispatch::PinnedProcess> KRServiceLocation::pinServiceFromFile(
    const std::string& path, const std::function<void(pid_t)>& afterPin) {
  using korv::Failure;
  // The file checked is the file read: the walk holds its directory open.
  auto controlled = korv::security::openControlledPath(path, korv::security::FileKind::Regular, 0);
  if (!controlled)
    return Failure{"the service's pid file is not root's alone: " + controlled.error()};
  auto fd = controlled->open(O_RDONLY | O_NONBLOCK);
  auto text = fd ? readSmallFrom(std::move(*fd), kMaxPidFileBytes) : std::nullopt;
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
  const auto servicePid = static_cast<pid_t>(pid);
  const std::string gone = "the service's pid file names process " + std::to_string(pid) +
                           ", which is no longer running";
  // Pinned first: from here on the descriptor names one process, whatever
  // takes its pid later.
  auto pinned = korv::dispatch::PinnedProcess::open(servicePid);
  if (!pinned) return Failure{gone};
  if (afterPin) afterPin(servicePid);
  // Then the pid's process must still be the one recorded, and run as root.
  auto token = korv::security::AuditToken::forProcess(servicePid);
  if (!token || token->pidVersion() != static_cast<uint32_t>(start) ||
      korv::security::processStartTime(servicePid) != start) {
    return Failure{gone};
  }
  if (token->euid() != 0) {
    return Failure{"the service's pid file names process " + std::to_string(pid) +
                   ", which does not run as root"};
  }
  // And what /proc said was said of the pinned process: it was not reaped
  // (so its pid was not free for another) until after the reads above.
  if (!pinned->isAlive()) return Failure{gone};
  return std::move(*pinned);
}
