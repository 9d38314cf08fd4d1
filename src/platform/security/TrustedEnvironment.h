// Environment variables that steer a trust decision (where the service's
// socket, runtime files and executable are). They exist for tests and
// relocated installs; a program installed set-user-id or set-group-id must
// not let its caller move them, so they are read with secure_getenv(3),
// which answers nothing when the C library runs the process in secure mode
// (AT_SECURE: its effective ids differ from the real ones, or it gained
// capabilities at exec). Variables that only say where the user's own files
// go (HOME, XDG_DATA_HOME) are read plainly elsewhere.
//
// Thread safety: reads the environment only; any thread, as getenv.
#pragma once

#include <optional>
#include <string>

namespace korv::security {

// The variable's value when it is set, not empty, and the process is not in
// secure mode; otherwise nullopt.
std::optional<std::string> trustedEnvironmentValue(const char* name);

// True when the C library runs this process in secure mode.
bool environmentIsUntrusted();

}  // namespace korv::security
