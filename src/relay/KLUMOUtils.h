// KLUMOUtils: small process-wide utilities of the host. For now the per-user
// log directory; the service watch joins it when the exit monitor exists.
//
// Threads: created on first use by any thread (function-local static), never
// destroyed; logsPath keeps no state and may be called from any thread.
#pragma once

#include <string>

class KLUMOUtils {
 public:
  static constexpr const char* kLogDirectoryName = "com.korvane.korvane";

  static KLUMOUtils& sharedInstance();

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

 private:
  KLUMOUtils() = default;
};
