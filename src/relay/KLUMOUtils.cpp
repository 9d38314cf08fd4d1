#include "relay/KLUMOUtils.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "korv/BuildSettings.h"
#include "platform/bundle/MainBundle.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/libproc/Libproc.h"
#include "process/KRServiceLocation.h"
#include "utils/LoggingHooks.h"

KLUMOUtils::KLUMOUtils(std::shared_ptr<KRProcessExitMonitor> monitor)
    : orqExitMonitor(std::move(monitor)) {}

KLUMOUtils& KLUMOUtils::sharedInstance() {
  // Never destroyed: the watch's completion may run on the monitor's queue
  // while the process exits.
  static korv::foundation::NoDestructor<std::shared_ptr<KLUMOUtils>> instance(
      create(std::make_shared<KRProcessExitMonitor>()));
  return **instance;
}

std::shared_ptr<KLUMOUtils> KLUMOUtils::create(std::shared_ptr<KRProcessExitMonitor> monitor) {
  return std::make_shared<KLUMOUtils>(std::move(monitor));
}

std::string KLUMOUtils::logsPath() {
  try {
    const std::vector<std::string> dirs = korv::bundle::applicationSupportDirectories();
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
  char buffer[PROC_PIDPATHINFO_SIZE] = {};
  const int n = proc_pidpath(pid, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string KLUMOUtils::servicePath() {
  return KRServiceLocation::executablePath();
}

std::optional<korv::dispatch::PinnedProcess> KLUMOUtils::serviceProcess() {
  // Linux hides a root process's executable from this user, so the service
  // cannot be found by its path: it names itself in a pid file only root
  // can write (KRServiceLocation).
  const std::string path = servicePath();
  KRLOG_DBG("ProcessIDsForPath Path: %s", path);
  auto pinned = KRServiceLocation::pinnedService();
  if (!pinned) {
    KRLOG_ERR("TMS:: no service process: %s", pinned.error());
    return std::nullopt;
  }
  KRLOG_DBG("ProcessIDsForPath Path: %s, PID: %d", path, pinned->pid());
  return std::move(*pinned);
}

std::vector<pid_t> KLUMOUtils::processIDsForPath(const std::string& path) {
  KRLOG_DBG("ProcessIDsForPath Path: %s", path);
  std::vector<pid_t> found;
  if (path.empty()) return found;
  try {
    const int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (bytes <= 0) return found;
    // Whole pid slots only; processes started between the two calls are
    // not listed, and slots the second call leaves empty stay 0.
    const size_t slots = static_cast<size_t>(bytes) / sizeof(pid_t);
    std::vector<pid_t> pids(slots, 0);
    if (proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(slots * sizeof(pid_t))) < 0) {
      return found;
    }
    std::vector<char> buffer(kPidPathBufferSize);
    for (const pid_t pid : pids) {
      if (pid == 0) continue;
      std::fill(buffer.begin(), buffer.end(), '\0');
      const int length = proc_pidpath(pid, buffer.data(), static_cast<uint32_t>(buffer.size()));
      if (length <= 0) continue;  // gone, or its path cannot be read
      if (std::string(buffer.data(), static_cast<size_t>(length)) == path) {
        KRLOG_DBG("ProcessIDsForPath Path: %s, PID: %d", path, pid);
        found.push_back(pid);
      }
    }
  } catch (const std::exception& e) {
    KRLOG_ERR("ProcessIDsForPath: Exception: %s", e.what());
  }
  return found;
}

bool KLUMOUtils::startORQMonitoring(std::function<void()> block) {
  KRLOG_DBG("TMS:: Start ORQ monitoring");
  auto service = serviceProcess();
  if (!service) {
    KRLOG_DBG("TMS:: ORQ not exited");
    if (block) block();
    return false;
  }
  // A restarted service is not watched again: its exit already stopped the
  // relay. The watch takes the pin the service was checked through.
  KRLOG_DBG("TMS:: Start ORQ monitoring for PID: %s", std::to_string(service->pid()));
  std::weak_ptr<KLUMOUtils> weakSelf = weak_from_this();
  orqExitMonitor->startMonitoringFor(std::move(*service), [weakSelf, block] {
    KRLOG_DBG("TMS:: ORQ has exited");
    if (auto self = weakSelf.lock()) self->stopORQMonitoring();
    if (block) block();
  });
  return true;
}

void KLUMOUtils::stopORQMonitoring() {
  KRLOG_INF("TMS:: Stop tray monitoring");
  orqExitMonitor->stopMonitoring();
}
