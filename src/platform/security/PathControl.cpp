#include "platform/security/PathControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace korv::security {

namespace {

using korv::Failure;
using korv::Result;

bool ownedBy(const struct stat& st, uid_t owner) {
  return st.st_uid == owner || st.st_uid == 0;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The components of an absolute path; a failure unless each is a plain name.
Result<std::vector<std::string>> plainComponents(const std::string& path) {
  if (path.empty() || path.front() != '/') return Failure{path + " is not an absolute path"};
  if (path.find('\0') != std::string::npos) return Failure{path + " holds a NUL byte"};
  std::vector<std::string> parts;
  if (path == "/") return parts;
  size_t start = 1;
  for (;;) {
    const size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty()) return Failure{path + " holds an empty component"};
    if (part == "." || part == "..") {
      return Failure{path + " holds a \"" + part + "\" component"};
    }
    parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// `shown` (the path up to this entry) as a directory others may pass
// through: ours or root's, and written by nobody else unless sticky.
Result<void> checkPassage(const std::string& shown, const struct stat& st, uid_t owner) {
  if (S_ISLNK(st.st_mode)) return Failure{shown + " is a symbolic link"};
  if (!S_ISDIR(st.st_mode)) return Failure{shown + " is not a directory"};
  if (!ownedBy(st, owner)) {
    return Failure{shown + " belongs to user " + std::to_string(st.st_uid)};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return Failure{shown + " is writable by others"};
  }
  return {};
}

// The entry at the end of the walk.
Result<void> checkTarget(const std::string& shown, const struct stat& st, FileKind kind,
                         uid_t owner) {
  if (S_ISLNK(st.st_mode))
    return Failure{shown + " is not the kind of file expected (a symbolic link)"};
  const bool kindMatches = (kind == FileKind::Regular && S_ISREG(st.st_mode)) ||
                           (kind == FileKind::Directory && S_ISDIR(st.st_mode)) ||
                           (kind == FileKind::Socket && S_ISSOCK(st.st_mode));
  if (!kindMatches) return Failure{shown + " is not the kind of file expected"};
  if (!ownedBy(st, owner)) {
    return Failure{shown + " belongs to user " + std::to_string(st.st_uid)};
  }
  if (kind != FileKind::Socket && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Failure{shown + " is writable by others"};
  }
  return {};
}

// Opens `name` in `directory` without following a link at its end, and
// reads its status from the descriptor.
Result<int> openEntry(int directory, const std::string& name, const std::string& shown,
                      struct stat* st) {
  const int fd = ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure{"cannot read " + shown + ": " + std::strerror(errno)};
  if (::fstat(fd, st) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure{"cannot read " + shown + ": " + std::strerror(error)};
  }
  return fd;
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace

ControlledPath::ControlledPath(std::string path, int directory, std::string name, int fd,
                               const struct stat& status)
    : path_(std::move(path)),
      directory_(directory),
      name_(std::move(name)),
      fd_(fd),
      status_(status) {}

ControlledPath::~ControlledPath() {
  reset();
}

ControlledPath::ControlledPath(ControlledPath&& other) noexcept
    : path_(std::move(other.path_)),
      directory_(std::exchange(other.directory_, -1)),
      name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      status_(other.status_) {}

ControlledPath& ControlledPath::operator=(ControlledPath&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    directory_ = std::exchange(other.directory_, -1);
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

void ControlledPath::reset() {
  if (directory_ >= 0) ::close(directory_);
  if (fd_ >= 0) ::close(fd_);
  directory_ = -1;
  fd_ = -1;
}

Result<int> ControlledPath::open(int flags) const {
  if (fd_ < 0) return Failure{"no checked file"};
  // "/" has no directory above it; reopening its own descriptor is exact.
  const int fd = directory_ >= 0
                     ? ::openat(directory_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                     : ::open(descriptorPath().c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Failure{"cannot open " + path_ + ": " + std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != status_.st_dev || st.st_ino != status_.st_ino) {
    ::close(fd);
    return Failure{path_ + " changed while it was opened"};
  }
  return fd;
}

std::string ControlledPath::descriptorPath() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

Result<ControlledPath> openControlledPath(const std::string& path, FileKind kind, uid_t owner) {
  auto parts = plainComponents(path);
  if (!parts) return Failure{parts.error()};

  struct stat st {};
  int current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0 || ::fstat(current, &st) != 0) {
    const int error = errno;
    if (current >= 0) ::close(current);
    return Failure{std::string("cannot read /: ") + std::strerror(error)};
  }
  if (parts->empty()) {
    if (auto target = checkTarget("/", st, kind, owner); !target) {
      ::close(current);
      return Failure{target.error()};
    }
    return ControlledPath(path, -1, "/", current, st);
  }
  if (auto passage = checkPassage("/", st, owner); !passage) {
    ::close(current);
    return Failure{passage.error()};
  }
  std::string shown = "/";
  for (size_t i = 0; i < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    shown = joined(shown, name);
    struct stat next {};
    auto fd = openEntry(current, name, shown, &next);
    if (!fd) {
      ::close(current);
      return Failure{fd.error()};
    }
    const bool last = i + 1 == parts->size();
    auto checked = last ? checkTarget(shown, next, kind, owner) : checkPassage(shown, next, owner);
    if (!checked) {
      ::close(*fd);
      ::close(current);
      return Failure{checked.error()};
    }
    if (last) return ControlledPath(path, current, name, *fd, next);
    ::close(current);
    current = *fd;
  }
  ::close(current);
  return Failure{"cannot read " + path};  // not reached: the last part returns
}

Result<ControlledPath> openControlledEntry(const ControlledPath& directory, const std::string& name,
                                           FileKind kind, uid_t owner) {
  const std::string shown = joined(directory.path(), name);
  if (!isPlainName(name)) return Failure{shown + " is not a plain name in " + directory.path()};
  if (directory.fd() < 0 || !S_ISDIR(directory.status().st_mode)) {
    return Failure{directory.path() + " is not a checked directory"};
  }
  const int held = ::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0);
  if (held < 0) return Failure{"cannot hold " + directory.path() + ": " + std::strerror(errno)};
  struct stat st {};
  auto fd = openEntry(held, name, shown, &st);
  if (!fd) {
    ::close(held);
    return Failure{fd.error()};
  }
  if (auto checked = checkTarget(shown, st, kind, owner); !checked) {
    ::close(*fd);
    ::close(held);
    return Failure{checked.error()};
  }
  return ControlledPath(shown, held, name, *fd, st);
}

Result<void> isPathControlledBy(const std::string& path, FileKind kind, uid_t owner) {
  auto opened = openControlledPath(path, kind, owner);
  if (!opened) return Failure{opened.error()};
  return {};
}

}  // namespace korv::security
