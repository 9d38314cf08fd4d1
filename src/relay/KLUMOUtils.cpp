#include "relay/KLUMOUtils.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "platform/bundle/MainBundle.h"
#include "utils/LoggingHooks.h"

KLUMOUtils& KLUMOUtils::sharedInstance() {
  static KLUMOUtils* instance = new KLUMOUtils();
  return *instance;
}

std::string KLUMOUtils::logsPath() {
  try {
    const std::vector<std::string> dirs = korv::platform::applicationSupportDirectories();
    if (dirs.empty()) return std::string();
    return dirs.front() + "/" + kLogDirectoryName;
  } catch (const std::length_error& e) {
    KRLOG_ERR("logsPath: Length error exception in logsPathForRootProcesses: %s", e.what());
  } catch (const std::exception& e) {
    KRLOG_ERR("logsPath: Exception in logsPathForRootProcesses: %s", e.what());
  }
  return std::string();
}

std::string KLUMOUtils::logFilePrefixForParent(const std::string& parentPath) {
  if (parentPath.find("Google Chrome") != std::string::npos ||
      parentPath.find("/opt/google/chrome/") != std::string::npos) {
    return "KRANative_chrome";
  }
  return "KRANative_edge";
}

std::string KLUMOUtils::executablePathOfProcess(int pid) {
  // TODO(identity): use proc_pidpath from platform/libproc once it is in the
  // tree; this is the same lookup with the same buffer rule.
  constexpr size_t kBuffer = 1024;
  char buffer[kBuffer];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, kBuffer);
  if (n <= 0 || static_cast<size_t>(n) >= kBuffer) return std::string();
  std::string path(buffer, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}
