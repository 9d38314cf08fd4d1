/*
 * Answers two process queries from /proc: the executable path of one pid, and the list of pids.
 * Each call reads /proc afresh and fills the caller's buffer. A path that does not fit is an
 * error, while a list that does not fit is cut short.
 */
#include "platform/libproc/Libproc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)";

}  // namespace

int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
  if (pid <= 0 || !buffer) {
    errno = pid <= 0 ? ESRCH : EINVAL;
    return 0;
  }
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PROC_PIDPATHINFO_MAXSIZE + sizeof kDeletedSuffix];
  std::string path;
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink cuts a long target without an error, so a completely filled buffer counts as too
  // long.
  if (n > 0 && static_cast<size_t>(n) < sizeof target) {
    path.assign(target, static_cast<size_t>(n));
    const size_t suffix = sizeof kDeletedSuffix - 1;
    // "/opt/app (deleted)" has 18 characters and loses the last 10, leaving "/opt/app".
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0) {
      path.resize(path.size() - suffix);
    }
  } else if (n < 0 && (errno == EACCES || errno == EPERM)) {
    // Another user's process: Linux hides its executable, and nothing else
    // it shows (its arguments least of all) says which file it runs.
    errno = EACCES;
    return 0;
  } else {
    // A missing link is reported as a missing process; other readlink errors keep their errno.
    if (n < 0 && errno == ENOENT) errno = ESRCH;
    if (n >= 0) errno = ENAMETOOLONG;
    return 0;
  }
  if (path.size() + 1 > buffersize) {
    errno = ENOMEM;
    return 0;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize) {
  if (type != PROC_ALL_PIDS || buffersize < 0) {
    errno = EINVAL;
    return -1;
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) return -1;
  std::vector<int> pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a positive number, which drops entries such as "self".
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  const size_t needed = pids.size() * sizeof(int);
  if (!buffer) return static_cast<int>(needed);
  // Only whole pids are written: a 10-byte buffer takes two, and the call returns 8.
  const size_t fits = std::min(pids.size(), static_cast<size_t>(buffersize) / sizeof(int));
  std::memcpy(buffer, pids.data(), fits * sizeof(int));
  return static_cast<int>(fits * sizeof(int));
}
