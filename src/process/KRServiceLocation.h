// Where the monitoring service lives, and how a host learns which process
// it is without reading that process's executable (Linux hides a root
// process's executable from other users).
//
//   executablePath()  $KORV_SERVICE_PATH when set and not empty, else the
//                     build setting korv::build::kServicePath
//   runtimeDirectory() $KORV_SERVICE_RUNTIME_DIR when set and not empty, else
//                     the service socket directory ($KORV_SERVICE_SOCKET_DIR,
//                     else korv::build::kServiceSocketDir)
//   pidFilePath()     <runtime directory>/LUMOServiceController.pid
//
// The variables are read with secure_getenv (TrustedEnvironment.h): a host
// installed set-user-id or set-group-id uses the built-in locations.
//
// The pid file holds one line, "<pid> <start time>\n", the start time being
// field 22 of /proc/<pid>/stat, so that a pid reused after the service died
// is not taken for it. The service writes it when it runs as root from its
// executable path; a host believes it only when root alone controls it (the
// file and every directory above it belong to root and nobody else may write
// them: checked component by component, and the file read through the
// descriptors of that check) and the process it names still runs as root
// with that start time.
//
// The host pins the process before it checks it: pidfd_open first, then the
// start time and user read from /proc, then proof through the pidfd that the
// process was not reaped meanwhile (so the pid still named it when /proc was
// read). The pidfd that was checked is what the service watch is given, so a
// pid that another process takes at any point is never watched in its place.
//
// Thread safety: stateless; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch/ProcessSource.h"
#include "platform/foundation/Result.h"

class KRServiceLocation {
 public:
  static constexpr const char* kPidFileName = "LUMOServiceController.pid";
  // A pid file is one short line; anything longer is not ours.
  static constexpr size_t kMaxPidFileBytes = 64;

  static std::string executablePath();
  static std::string runtimeDirectory();
  static std::string pidFilePath();

  // The service side: writes this process's pid file (atomically, mode
  // 0644), or says why it could not.
  static korv::Result<void> writePidFile();
  // Removes it, if it names this process.
  static void removePidFile();

  // The host side: the service's process, pinned, when the pid file is
  // root's alone and names a live root process with the recorded start
  // time; otherwise a failure with the reason.
  static korv::Result<korv::dispatch::PinnedProcess> pinnedService();
  // The same from a given file. `afterPin` (tests) runs between pinning the
  // process and checking it.
  static korv::Result<korv::dispatch::PinnedProcess> pinServiceFromFile(
      const std::string& path, const std::function<void(pid_t)>& afterPin = {});
  // The pid of pinnedService() / pinServiceFromFile(), the pin let go.
  static korv::Result<pid_t> servicePid();
  static korv::Result<pid_t> pidFromFile(const std::string& path);
};
