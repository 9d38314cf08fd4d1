// Who can change a file: the ownership rules behind every identity decision
// that rests on a path (the service's executable and its runtime files, the
// service socket and its directory), and the descriptors through which the
// checked file is then used.
//
// A path is controlled by `owner` when the file itself and every directory
// from it up to "/" belong to `owner` or to root and nobody else may write
// them. A directory that others may write (such as /tmp) is accepted only
// with its sticky bit set and when the entry below it belongs to `owner` or
// root, because then nobody else can rename or remove that entry. Symbolic
// links on the way are refused: whoever owns the link's directory could
// point it elsewhere, and following them would only move the question.
//
// The path is walked from "/" one component at a time, each opened with
// openat(O_PATH | O_NOFOLLOW) relative to the directory before it and
// checked with fstat on that descriptor, so the kernel never resolves a
// name the walk did not check. Only plain names are walked: an empty
// component ("//", a trailing "/"), "." and ".." are refused, because the
// kernel resolves ".." physically (through any symbolic link before it)
// while a reader of the text resolves it lexically. The caller then opens or
// connects through the descriptors the walk holds (ControlledPath), never
// through the path text again.
//
// Thread safety: the functions are stateless; a ControlledPath is immutable
// and may be used from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Result.h"

namespace korv::security {

// What the file at the end of the path must be.
enum class FileKind { Regular, Directory, Socket };

// A file reached by a checked walk: the directory that holds it and the file
// itself, both held open (O_PATH), with the status the check saw.
class ControlledPath {
 public:
  ControlledPath() = default;
  ControlledPath(std::string path, foundation::FileHandle directory, std::string name,
                 foundation::FileHandle fd, const struct stat& status);

  // The path as given (for messages).
  const std::string& path() const { return path_; }
  // The directory holding the file (-1 for "/" itself) and the file's name
  // in it.
  int directory() const { return directory_.get(); }
  const std::string& name() const { return name_; }
  // The file itself (an O_PATH descriptor) and its status when checked.
  int fd() const { return fd_.get(); }
  const struct stat& status() const { return status_; }

  // The checked file opened with `flags` (O_NOFOLLOW and O_CLOEXEC added)
  // through its directory's descriptor; a failure when that name no longer
  // names the file that was checked.
  Result<foundation::FileHandle> open(int flags) const;
  // "/proc/self/fd/<fd>": a name the kernel resolves through the held
  // descriptor to the checked file itself (for connect(), which takes no
  // descriptor).
  std::string descriptorPath() const;

 private:
  std::string path_;
  foundation::FileHandle directory_;
  std::string name_;
  foundation::FileHandle fd_;
  struct stat status_ {};
};

// The file at `path` (absolute, plain components only) when it is a `kind`
// that only `owner` and root can change, as described above, held open;
// otherwise a failure with the reason. The file's own mode may allow others
// to write only for a socket (writing a socket means connecting to it).
Result<ControlledPath> openControlledPath(const std::string& path, FileKind kind, uid_t owner);
// The entry `name` (one plain component) of a directory already checked,
// under the same rules for the entry itself.
Result<ControlledPath> openControlledEntry(const ControlledPath& directory, const std::string& name,
                                           FileKind kind, uid_t owner);

// openControlledPath without keeping the descriptors.
Result<void> isPathControlledBy(const std::string& path, FileKind kind, uid_t owner);

}  // namespace korv::security
