// A library an attacker preloads into the host (LD_PRELOAD): its constructor
// runs before the host's main and records that it did, with the effective
// group it ran with, in the file $KORV_PROBE_MARKER. In a set-group-id host
// the dynamic loader must refuse to load it at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void probe() {
  const char* marker = std::getenv("KORV_PROBE_MARKER");
  if (!marker) return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "egid %u\n", static_cast<unsigned>(::getegid()));
  if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

}  // namespace
