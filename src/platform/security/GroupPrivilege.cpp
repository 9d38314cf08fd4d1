#include "platform/security/GroupPrivilege.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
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

std::mutex gMutex;  // guards gRaises and the effective group's changes
int gRaises = 0;    // live RaisedGroup objects holding the group raised

}  // namespace

korv::Result<void> dropEffectiveGroup() {
  std::lock_guard lock(gMutex);
  const Groups g = current();
  if (g.effective == g.real) return {};
  if (::setresgid(static_cast<gid_t>(-1), g.real, g.effective) != 0) {
    return korv::Failure{std::string("cannot give up group ") + std::to_string(g.effective) + ": " +
                         std::strerror(errno)};
  }
  return {};
}

gid_t privilegedGroup() {
  const Groups g = current();
  return g.saved != g.real ? g.saved : g.effective;
}

RaisedGroup::RaisedGroup() {
  std::lock_guard lock(gMutex);
  const Groups g = current();
  if (g.saved == g.real) return;  // no set-group-id group to raise
  if (gRaises == 0 && g.effective != g.saved && ::setegid(g.saved) != 0) return;
  raised_ = true;
  ++gRaises;
}

RaisedGroup::~RaisedGroup() {
  std::lock_guard lock(gMutex);
  if (!raised_) return;
  // The last raise to end gives the group up again.
  if (--gRaises == 0) ::setegid(current().real);
}

}  // namespace korv::security
