/*
 * Asks libproc for the path and turns a failure into an empty string.
 */
#include "process/KRSystemUtilsMac.h"

#include <vector>

#include "platform/libproc/Libproc.h"

std::string KRSystemUtilsMac::getPidPathWithPid(int32_t pid) {
  // MAXPATHLEN, not PROC_PIDPATHINFO_MAXSIZE: a longer path gives "".
  constexpr uint32_t kBufferSize = 1024;
  std::vector<char> buffer(kBufferSize, '\0');
  // The copy ends at the first NUL; the returned length only signals success.
  if (proc_pidpath(pid, buffer.data(), kBufferSize) > 0) return std::string(buffer.data());
  return {};
}
