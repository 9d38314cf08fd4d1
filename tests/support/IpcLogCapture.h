// Keeps the IPC layer's log lines (korv::ipc::setLogHook) for the life of
// the object, for tests that look for one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/XPCLog.h"

namespace korv::test {

class IpcLogCapture {
 public:
  IpcLogCapture() {
    ipc::setLogHook([this](ipc::LogLevel, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~IpcLogCapture() { ipc::setLogHook({}); }
  IpcLogCapture(const IpcLogCapture&) = delete;
  IpcLogCapture& operator=(const IpcLogCapture&) = delete;

  // True when a line holding `part` was logged.
  bool logged(const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace korv::test
