// KLUMOUtils: small process-wide utilities of the host: the per-user log
// directory, finding processes by their executable path, and the watch on
// the monitoring service's process that stops the relay when it goes away.
//
// Threads: the shared instance is created on first use by any thread and
// never destroyed; tests make fresh ones with create(). logsPath,
// processIDsForPath and the static helpers keep no state and may be called
// from any thread. startORQMonitoring runs on the main thread; the watch's
// completion (and stopORQMonitoring from it) runs on the exit monitor's
// serial queue. `orqExitMonitor` is set in the constructor and never
// replaced; the monitor guards its own state.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/KRProcessExitMonitor.h"

class KLUMOUtils : public std::enable_shared_from_this<KLUMOUtils> {
 public:
  static constexpr const char* kLogDirectoryName = "com.korvane.korvane";
  // proc_pidpath's buffer per process: the largest path it reports.
  static constexpr size_t kPidPathBufferSize = 4096;

  static KLUMOUtils& sharedInstance();
  // A fresh instance with its own exit monitor (tests).
  static std::shared_ptr<KLUMOUtils> create(
      std::shared_ptr<KRProcessExitMonitor> monitor = std::make_shared<KRProcessExitMonitor>());

  // The first application-support directory followed by "/" and
  // "com.korvane.korvane"; empty when there is none. Not created here: the
  // logger creates it with its first file.
  std::string logsPath();

  // Log file prefix named after the parent browser: "KRANative_chrome" when
  // the parent's executable path contains "Google Chrome" (the macOS bundle)
  // or "/opt/google/chrome/" (where Google Chrome installs on Linux),
  // otherwise "KRANative_edge" (an empty path included).
  static std::string logFilePrefixForParent(const std::string& parentPath);

  // The executable path of process `pid` (/proc/<pid>/exe, " (deleted)"
  // dropped), or empty when it cannot be read or does not fit the
  // 1024-byte buffer the start-up uses.
  static std::string executablePathOfProcess(int pid);

  // Where the monitoring service's executable lives: $KORV_SERVICE_PATH when
  // set and not empty (tests, relocated installs), else the build setting.
  static std::string servicePath();

  // The processes whose executable path is exactly `path`, in the order the
  // system lists them; empty for an empty path. Only processes whose
  // executable this user may read are seen (Linux hides other users').
  std::vector<pid_t> processIDsForPath(const std::string& path);

  // The service's process, pinned by a pidfd: the one its pid file names,
  // when root alone controls that file and the process still runs as root
  // (KRServiceLocation::pinnedService); nullopt otherwise (logged at ERR).
  // Logs the lines processIDsForPath logs for the service's path.
  std::optional<korv::dispatch::PinnedProcess> serviceProcess();

  // Watches the service's process (serviceProcess) through the very pin
  // that was checked. `block` runs once on the monitor's queue when it
  // exits; when none runs, `block` runs at once on this thread and the
  // answer is false.
  bool startORQMonitoring(std::function<void()> block);
  void stopORQMonitoring();

  const std::shared_ptr<KRProcessExitMonitor> orqExitMonitor;

  explicit KLUMOUtils(std::shared_ptr<KRProcessExitMonitor> monitor);
};
