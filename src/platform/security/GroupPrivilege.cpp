#include "platform/security/GroupPrivilege.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korv::security {

namespace {

struct Groups {
  gid_t real = 0, effective = 0, saved = 0;
};

Groups current() {
  Groups g;
  ::getresgid(&g.real, &g.effective, &g.saved);
  return g;
}

// The kernel keeps credentials per thread; glibc's setegid() changes every
// thread of the process. The raw call changes the calling thread's only.
int setThreadEffectiveGroup(gid_t gid) {
  return static_cast<int>(::syscall(SYS_setresgid, -1, gid, -1));
}

}  // namespace

korv::Result<void> dropEffectiveGroup() {
  const Groups g = current();
  if (g.effective == g.real) return {};
  if (::setresgid(static_cast<gid_t>(-1), g.real, g.effective) != 0) {
    return korv::Failure{std::string("cannot give up group ") + std::to_string(g.effective) + ": " +
                         std::strerror(errno)};
  }
  return {};
}

RaisedGroup::RaisedGroup() {
  const Groups g = current();
  if (g.saved == g.real || g.effective == g.saved) return;  // nothing to raise
  raised_ = setThreadEffectiveGroup(g.saved) == 0;
}

RaisedGroup::~RaisedGroup() {
  if (raised_) setThreadEffectiveGroup(current().real);
}

}  // namespace korv::security
