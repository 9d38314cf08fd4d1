#include "platform/security/PathControl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace korv::security {

namespace {

using korv::Failure;
using korv::Result;

bool ownedBy(const struct stat& st, uid_t owner) {
  return st.st_uid == owner || st.st_uid == 0;
}

}  // namespace

Result<void> isPathControlledBy(const std::string& path, FileKind kind, uid_t owner) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (path.empty() || !normal.is_absolute()) return Failure{path + " is not an absolute path"};

  struct stat st {};
  if (::lstat(normal.c_str(), &st) != 0) {
    return Failure{"cannot read " + normal.string() + ": " + std::strerror(errno)};
  }
  const bool kindMatches = (kind == FileKind::Regular && S_ISREG(st.st_mode)) ||
                           (kind == FileKind::Directory && S_ISDIR(st.st_mode)) ||
                           (kind == FileKind::Socket && S_ISSOCK(st.st_mode));
  if (!kindMatches) return Failure{normal.string() + " is not the kind of file expected"};
  if (!ownedBy(st, owner)) {
    return Failure{normal.string() + " belongs to user " + std::to_string(st.st_uid)};
  }
  if (kind != FileKind::Socket && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Failure{normal.string() + " is writable by others"};
  }

  // Every directory above: owned by `owner` or root, written by nobody else
  // unless sticky (the entry below it was already found to be ours).
  for (auto dir = normal.parent_path();; dir = dir.parent_path()) {
    struct stat d {};
    if (::lstat(dir.c_str(), &d) != 0) {
      return Failure{"cannot read " + dir.string() + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(d.st_mode)) return Failure{dir.string() + " is not a directory"};
    if (!ownedBy(d, owner)) {
      return Failure{dir.string() + " belongs to user " + std::to_string(d.st_uid)};
    }
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) && !(d.st_mode & S_ISVTX)) {
      return Failure{dir.string() + " is writable by others"};
    }
    if (dir == dir.root_path()) break;
  }
  return {};
}

}  // namespace korv::security
