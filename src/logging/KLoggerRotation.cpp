// Monitor loop and rotation.
//
// The monitor thread ("LogMon") alone rotates, compresses and cleans up:
//
//   every 10 s ── file open? ── size > 10 MiB ──> swapLogFile ──┐
//                     │              │                           ├─> compress, logCleanUp
//                     no             └─ cleanup requested ───────┘
//                     └─> wait again
#include <cerrno>
#include <cstring>

#include "logging/KLogger.h"
#include "logging/KLoggerDiagnostics.h"
#include "platform/clock/Clock.h"

namespace {

CMessageContext severity(int32_t value) {
  CMessageContext context;
  context.severity = value;
  return context;
}

}  // namespace

void KLoggerMonitor::run() {
  // Each monitor thread takes the maintenance over from whoever had it (an
  // earlier monitor, joined before this one started, or a test's thread)
  // and leaves it to nobody when it ends.
  KORV_DETACH_FROM_SEQUENCE(logger_->monitorSequence_);
  logger_->runMonitor();
  KORV_DETACH_FROM_SEQUENCE(logger_->monitorSequence_);
}

void KLogger::runMonitor() {
  setThreadLogTag("LogMon");
  while (!clock().waitFor(monitorStopEvent_, std::chrono::milliseconds(kMonitorWakeMs))) {
    try {
      bool hasFile = false;
      {
        korv::foundation::MutexLock lock(fileMutex_);
        hasFile = file_ != nullptr;
      }
      if (hasFile) {
        const uint64_t size = getLogSize();
        const bool requested = cleanupRequested_.load();
        bool work = false;
        if (size > kRotateAboveBytes) {
          logMessagePF(severity(KRUtils::Logging::kInfo), "Logger monitor woke up, size %lld",
                       static_cast<long long>(getLogSize()));
          swapLogFile();
          work = true;
        } else if (requested) {
          logMessagePF(severity(KRUtils::Logging::kInfo),
                       "Logger monitor woke up, clean up triggered. Size %lld",
                       static_cast<long long>(getLogSize()));
          work = true;
        }
        if (work) {
          cleanupRequested_.exchange(false);
          compressOldFilesIfAny();
          logCleanUp();
        }
      }
    } catch (const std::exception& e) {
      // The failing step has reported itself. The monitor stays alive: a
      // monitor that ended would let the log grow without bound for the
      // rest of the process.
      korv::logging::loggingError("[runMonitor] pass ended early: " +
                                  korv::logging::exceptionText(e));
    } catch (...) {
      korv::logging::loggingError("[runMonitor] pass ended early");
    }
    monitorPasses_.fetch_add(1);
  }
}

uint64_t KLogger::getLogSize() {
  korv::foundation::MutexLock lock(fileMutex_);
  if (file_ == nullptr) {
    // Standard error, not standard output: standard output carries frames.
    korv::logging::bareLine("[getLogSize] The file pointer is NULL");
    return UINT64_MAX;
  }
  const off_t position = ::ftello(file_);
  if (position < 0) {
    const int err = errno;
    korv::logging::loggingError("[getLogSize] Could not get the file size because of error : " +
                                std::to_string(position) + ": " + std::to_string(err));
    return kRotateAboveBytes + 1;  // rotate: a fresh file has a readable position
  }
  return static_cast<uint64_t>(position);
}

// Created without the lock: records keep going to the current file
// meanwhile. Null (and logged) when no new file could be made.
FILE* KLogger::openNextLogFile(const std::string& currentName, std::string& newName) {
  FILE* newStream = nullptr;
  try {
    createLogFile(newName, newStream);
  } catch (...) {
    newStream = nullptr;  // createLogFile has reported it
  }
  if (newStream != nullptr && newName == currentName) {
    // A clock that did not move gives the same name: that is the open file.
    std::fclose(newStream);
    newStream = nullptr;
  }
  if (newStream == nullptr) {
    logMessagePF(severity(KRUtils::Logging::kError), "Failed to rotate log %s", currentName);
  }
  return newStream;
}

void KLogger::swapLogFile() {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(monitorSequence_);
  korv::foundation::MutexLock rotation(rotationMutex_);
  std::string oldName;
  bool hasFile = false;
  {
    korv::foundation::MutexLock lock(fileMutex_);
    hasFile = file_ != nullptr;
    oldName = currentLogFileName_;
  }
  if (!hasFile) {
    logMessagePF(severity(KRUtils::Logging::kError), "No log file to swap!");
    return;
  }

  std::string newName;
  FILE* newStream = openNextLogFile(oldName, newName);
  if (newStream == nullptr) return;
  logMessagePF(severity(KRUtils::Logging::kInfo), "New log %s", newName);

  FILE* oldStream = nullptr;
  {
    korv::foundation::MutexLock lock(fileMutex_);
    oldStream = file_;
    oldName = currentLogFileName_;
    if (oldStream != nullptr) {
      file_ = newStream;
      currentLogFileName_ = newName;
    }
  }
  if (oldStream == nullptr) {
    // The logger was destroyed meanwhile; it must not come back to life here.
    std::fclose(newStream);
    return;
  }
  if (stdStreamsRedirected_.load()) redirectStdStreams(newStream);
  if (std::fclose(oldStream) != 0) {
    logMessagePF(severity(KRUtils::Logging::kError), "fclose(%s) didn't closed properly", oldName);
  }
  {
    korv::foundation::MutexLock lock(fileMutex_);
    while (!previousLogFiles_.empty() && previousLogFiles_.size() >= maxPreviousLogFiles_) {
      previousLogFiles_.pop_front();
    }
    previousLogFiles_.push_back(oldName);
  }
  logMessagePF(severity(KRUtils::Logging::kInfo), "Previous log %s", oldName);
}
