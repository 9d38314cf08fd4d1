// Diagnostics of the XPC stand-in. The platform layer knows nothing of the
// program's logger, so it reports through a hook: by default the lines go to
// the system-log stand-in (korv::oslog); the XPC layer above installs a hook
// that forwards them to its logging bridge.
//
// Thread safety: any thread may log or swap the hook at any time (the hook is
// held under a private mutex and copied before it is called).
#pragma once

#include <functional>
#include <string>

namespace korv::ipc {

enum class LogLevel { Debug, Info, Error };

using LogHook = std::function<void(LogLevel, const std::string&)>;

// Installs `hook` (an empty function restores the system-log default).
void setLogHook(LogHook hook);

// Writes one diagnostic line through the current hook.
void log(LogLevel level, const std::string& message);

}  // namespace korv::ipc
