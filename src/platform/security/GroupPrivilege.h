// The host's one privilege: the group it is installed set-group-id to.
//
// The service takes RUM commands and events only from connections whose
// group, as the kernel recorded it at connect() (SO_PEERCRED), is the host
// group. The host executable is installed owned by that group with the
// set-group-id bit, so exec gives it the group as effective and saved
// group id; nothing else a user runs has it. Such a process runs in glibc's
// secure mode (LD_PRELOAD and the like are ignored) and is not dumpable
// (the user cannot ptrace it or take its descriptors), so code of the user's
// own never runs with the group.
//
// The host gives the group up as its effective group at start
// (dropEffectiveGroup: files it creates then belong to the user's group) and
// takes it again only around connect() to the service (RaisedGroup). The
// saved set-group-id keeps it available. A host run without the bit (tests,
// a copy) has real, effective and saved group equal: both are no-ops.
//
// Thread safety: dropEffectiveGroup changes every thread (call it at start).
// A RaisedGroup changes the calling thread's credentials only (the kernel
// keeps them per thread and records the connecting thread's at connect()),
// so other threads never run with the group, and keep reading what the
// user's own group may read (a process's /proc entries among them) while a
// connection is made.
#pragma once

#include <sys/types.h>

#include "platform/foundation/Result.h"

namespace korv::security {

// Makes the real group the effective one, keeping the set-group-id group
// as the saved one. A failure with the reason when the kernel refuses.
korv::Result<void> dropEffectiveGroup();

// Raises the effective group to privilegedGroup() for the object's lifetime.
class RaisedGroup {
 public:
  RaisedGroup();
  ~RaisedGroup();
  RaisedGroup(const RaisedGroup&) = delete;
  RaisedGroup& operator=(const RaisedGroup&) = delete;

 private:
  // False without a set-group-id group, or when the kernel refused the
  // raise (a connection is then made with the user's group).
  bool raised_ = false;
};

}  // namespace korv::security
