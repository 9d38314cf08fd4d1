/*
 * Turns a path, or one name below a directory already walked, into a pair of held descriptors with
 * the status they were judged by. The text is split into components first, so a malformed path
 * fails before anything is opened. Each component is then opened from its parent's descriptor and
 * judged by its place: checkPassage for a directory on the way, checkTarget for the end. The first
 * refusal ends the walk with its reason. ControlledPath::open later compares a fresh descriptor
 * with the status stored here.
 */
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

// Root counts beside the owner because it can change any file anyway; with `owner` 0 only root is
// left.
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
  // c_str() ends at a NUL, so the kernel would look up a shorter name than the one checked: "a\0b"
  // would open "a".
  if (path.find('\0') != std::string::npos) return Failure{path + " holds a NUL byte"};
  std::vector<std::string> parts;
  // An empty list tells openControlledPath that "/" itself is the target; the loop below would
  // refuse it as an empty component.
  if (path == "/") return parts;
  size_t start = 1;
  for (;;) {
    const size_t end = path.find('/', start);
    // For "/usr/lib" the first round has start 1 and end 4 and takes 3 characters, "usr"; the
    // second starts at 5, finds no slash and takes the rest, "lib".
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    // A trailing slash ends up here too: for "/a/" the last start equals the length, where substr
    // gives an empty string.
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
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link has to be refused by
  // its mode here.
  if (S_ISLNK(st.st_mode)) return Failure{shown + " is a symbolic link"};
  if (!S_ISDIR(st.st_mode)) return Failure{shown + " is not a directory"};
  if (!ownedBy(st, owner)) {
    return Failure{shown + " belongs to user " + std::to_string(st.st_uid)};
  }
  // Mode 1777 passes, 0777 and 0775 do not: group write counts as others, whichever group it is.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return Failure{shown + " is writable by others"};
  }
  return {};
}

// The entry at the end of the walk.
Result<void> checkTarget(const std::string& shown, const struct stat& st, FileKind kind,
                         uid_t owner) {
  // The kind test below would refuse a link as well; this only gives the clearer reason.
  if (S_ISLNK(st.st_mode))
    return Failure{shown + " is not the kind of file expected (a symbolic link)"};
  const bool kindMatches = (kind == FileKind::Regular && S_ISREG(st.st_mode)) ||
                           (kind == FileKind::Directory && S_ISDIR(st.st_mode)) ||
                           (kind == FileKind::Socket && S_ISSOCK(st.st_mode));
  if (!kindMatches) return Failure{shown + " is not the kind of file expected"};
  if (!ownedBy(st, owner)) {
    return Failure{shown + " belongs to user " + std::to_string(st.st_uid)};
  }
  // The sticky bit does not help a target: a directory of mode 1777 may be passed through but is
  // refused as the end of the path.
  if (kind != FileKind::Socket && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Failure{shown + " is writable by others"};
  }
  return {};
}

// Opens `name` in `directory` without following a link at its end, and
// reads its status from the descriptor.
Result<foundation::FileHandle> openEntry(int directory, const std::string& name,
                                         const std::string& shown, struct stat* st) {
  // O_PATH needs no read permission on the entry and neither blocks on a FIFO nor starts a device,
  // so any kind of entry can be examined.
  foundation::FileHandle fd(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failure{"cannot read " + shown + ": " + std::strerror(errno)};
  if (::fstat(fd.get(), st) != 0) {
    return Failure{"cannot read " + shown + ": " + std::strerror(errno)};
  }
  return fd;
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace

ControlledPath::ControlledPath(std::string path, foundation::FileHandle directory, std::string name,
                               foundation::FileHandle fd, const struct stat& status)
    : path_(std::move(path)),
      directory_(std::move(directory)),
      name_(std::move(name)),
      fd_(std::move(fd)),
      status_(status) {}

// An O_PATH descriptor cannot be read or written, so the name is looked up once more and the
// result must prove to be the same file.
Result<foundation::FileHandle> ControlledPath::open(int flags) const {
  if (!fd_) return Failure{"no checked file"};
  // "/" has no directory above it; reopening its own descriptor is exact.
  foundation::FileHandle fd(
      directory_ ? ::openat(directory_.get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                 : ::open(descriptorPath().c_str(), flags | O_CLOEXEC));
  if (!fd) return Failure{"cannot open " + path_ + ": " + std::strerror(errno)};
  struct stat st {};
  // Inode numbers are unique only within one device, so both are compared. The held fd_ keeps the
  // checked inode in existence, so its number cannot pass to a new file meanwhile.
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != status_.st_dev || st.st_ino != status_.st_ino) {
    return Failure{path_ + " changed while it was opened"};
  }
  return fd;
}

// The name holds only within this process and while this object keeps the descriptor open;
// afterwards the number may stand for another file.
std::string ControlledPath::descriptorPath() const {
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

Result<ControlledPath> openControlledPath(const std::string& path, FileKind kind, uid_t owner) {
  auto parts = plainComponents(path);
  if (!parts) return Failure{parts.error()};

  struct stat st {};
  foundation::FileHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current || ::fstat(current.get(), &st) != 0) {
    return Failure{std::string("cannot read /: ") + std::strerror(errno)};
  }
  // "/" is judged as a target, not as a passage, and gets an empty directory handle, which open()
  // takes as the sign to reopen the descriptor itself.
  if (parts->empty()) {
    if (auto target = checkTarget("/", st, kind, owner); !target) {
      return Failure{target.error()};
    }
    return ControlledPath(path, foundation::FileHandle(), "/", std::move(current), st);
  }
  if (auto passage = checkPassage("/", st, owner); !passage) {
    return Failure{passage.error()};
  }
  std::string shown = "/";
  for (size_t i = 0; i < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    shown = joined(shown, name);
    struct stat next {};
    auto fd = openEntry(current.get(), name, shown, &next);
    if (!fd) {
      return Failure{fd.error()};
    }
    const bool last = i + 1 == parts->size();
    // For "/a/b", "/" and "/a" are checked as passages and "/a/b" as the target.
    auto checked = last ? checkTarget(shown, next, kind, owner) : checkPassage(shown, next, owner);
    if (!checked) {
      return Failure{checked.error()};
    }
    // `current` is still the parent here, so the result holds the very directory the name was
    // looked up in.
    if (last) return ControlledPath(path, std::move(current), name, std::move(*fd), next);
    // checkPassage has shown this entry to be a directory, so the next name can be looked up in
    // it.
    current = std::move(*fd);
  }
  return Failure{"cannot read " + path};  // not reached: the last part returns
}

// Checks the entry alone; the directories above it rest on the walk that made `directory`.
Result<ControlledPath> openControlledEntry(const ControlledPath& directory, const std::string& name,
                                           FileKind kind, uid_t owner) {
  const std::string shown = joined(directory.path(), name);
  if (!isPlainName(name)) return Failure{shown + " is not a plain name in " + directory.path()};
  // Refuses an empty ControlledPath and one made for a regular file or a socket.
  if (directory.fd() < 0 || !S_ISDIR(directory.status().st_mode)) {
    return Failure{directory.path() + " is not a checked directory"};
  }
  // The result needs a directory descriptor of its own so that it can outlive `directory`. A plain
  // dup() would lose the close-on-exec flag.
  foundation::FileHandle held(::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0));
  if (!held) return Failure{"cannot hold " + directory.path() + ": " + std::strerror(errno)};
  struct stat st {};
  auto fd = openEntry(held.get(), name, shown, &st);
  if (!fd) {
    return Failure{fd.error()};
  }
  if (auto checked = checkTarget(shown, st, kind, owner); !checked) {
    return Failure{checked.error()};
  }
  return ControlledPath(shown, std::move(held), name, std::move(*fd), st);
}

// The answer describes the moment of the walk only. A caller that goes on to use the file needs
// openControlledPath, whose descriptors stay tied to what was checked.
Result<void> isPathControlledBy(const std::string& path, FileKind kind, uid_t owner) {
  auto opened = openControlledPath(path, kind, owner);
  if (!opened) return Failure{opened.error()};
  return {};
}

}  // namespace korv::security
