// Who can change a file: the ownership rules behind every identity decision
// that rests on a path (the service's executable and its runtime files, the
// service socket and its directory).
//
// A path is controlled by `owner` when the file itself and every directory
// from it up to "/" belong to `owner` or to root and nobody else may write
// them. A directory that others may write (such as /tmp) is accepted only
// with its sticky bit set and when the entry below it belongs to `owner` or
// root, because then nobody else can rename or remove that entry. Symbolic
// links on the way are refused: whoever owns the link's directory could
// point it elsewhere, and following them would only move the question.
//
// Thread safety: stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/foundation/Result.h"

namespace korv::security {

// What the file at the end of the path must be.
enum class FileKind { Regular, Directory, Socket };

// True when `path` (absolute) names a `kind` that only `owner` and root can
// change, as described above; otherwise a failure with the reason.
// The file's own mode may allow others to write only for a socket (writing
// a socket means connecting to it).
korv::Result<void> isPathControlledBy(const std::string& path, FileKind kind, uid_t owner);

}  // namespace korv::security
