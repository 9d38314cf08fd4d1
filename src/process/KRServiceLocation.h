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
// The pid file holds one line, "<pid> <start time>\n", the start time being
// field 22 of /proc/<pid>/stat, so that a pid reused after the service died
// is not taken for it. The service writes it when it runs as root from its
// executable path; a host believes it only when root alone controls it (the
// file and every directory above it belong to root and nobody else may write
// them) and the process it names still runs as root with that start time.
//
// Thread safety: stateless; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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

  // The host side: the service's pid, when the pid file is root's alone and
  // names a live root process with the recorded start time; otherwise
  // a failure with the reason.
  static korv::Result<pid_t> servicePid();
  // The same from a given file (tests).
  static korv::Result<pid_t> pidFromFile(const std::string& path);
};
