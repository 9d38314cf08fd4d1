/*
 * Looks up environment variables subject to the process's secure mode, and reports that mode,
 * caching nothing.
 */
#include "platform/security/TrustedEnvironment.h"

#include <sys/auxv.h>

#include <cstdlib>

namespace korv::security {

std::optional<std::string> trustedEnvironmentValue(const char* name) {
  const char* value = ::secure_getenv(name);
  if (!value || !*value) return std::nullopt;
  // Copied, so a later setenv cannot change the result.
  return std::string(value);
}

bool environmentIsUntrusted() {
  return ::getauxval(AT_SECURE) != 0;
}

}  // namespace korv::security
