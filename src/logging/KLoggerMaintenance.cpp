// Monitor loop, rotation, budget cleanup and forced cleanup.
//
// The monitor thread ("LogMon") alone rotates, compresses and cleans up:
//
//   every 10 s ── file open? ── size > 10 MiB ──> swapLogFile ──┐
//                     │              │                           ├─> compress, logCleanUp
//                     no             └─ cleanup requested ───────┘
//                     └─> wait again
//
// forceCleanUp runs on its caller's thread (a clear-logs request). It reads
// the recorded names under writeLock held shared and walks under
// rotationMutex, so no rotation opens a new log during its walk; when it
// and the monitor meet a file the other already removed, the deletion is
// reported and skipped. Every pass leaves alone the files that running
// loggers (this one and others sharing the folder) hold open.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <Poco/File.h>
#include <Poco/ScopedLock.h>

#include "logging/KLogger.h"
#include "logging/KLoggerDiagnostics.h"
#include "logging/LogFileLock.h"
#include "platform/clock/Clock.h"
#include "utils/ExceptionLogOptions.h"
#include "utils/FileUtils.h"

namespace fs = std::filesystem;

namespace {

CMessageContext severity(int32_t value) {
  CMessageContext context;
  context.severity = value;
  return context;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string join(const std::set<std::string>& names) {
  std::string result;
  for (const auto& name : names) {
    if (!result.empty()) result += ", ";
    result += name;
  }
  return result;
}

// The exception guard's lines go to the logger the guard names; the utility
// library cannot reach KLogger itself, so the logger library installs this
// target while the program starts.
void logThroughLogger(KLogger* logger, int32_t severityValue, const std::string& message) {
  KLogger& target = logger != nullptr ? *logger : KLogger::getInstance();
  target.logMessagePF(severity(severityValue), "%s", message);
}

[[maybe_unused]] const bool kGuardTargetInstalled =
    (KRUtils::Guard::installLoggerTarget(&logThroughLogger), true);

}  // namespace

void KLoggerMonitor::run() {
  logger_->runMonitor();
}

void KLogger::runMonitor() {
  setThreadLogTag("LogMon");
  while (!clock().waitFor(monitorStopEvent_, std::chrono::milliseconds(kMonitorWakeMs))) {
    try {
      bool hasFile = false;
      {
        Poco::ScopedReadRWLock lock(writeLock_);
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
      korv::logdiag::loggingError("[runMonitor] pass ended early: " +
                                  korv::logdiag::exceptionText(e));
    } catch (...) {
      korv::logdiag::loggingError("[runMonitor] pass ended early");
    }
    monitorPasses_.fetch_add(1);
  }
}

uint64_t KLogger::getLogSize() {
  Poco::ScopedReadRWLock lock(writeLock_);
  if (file_ == nullptr) {
    // Standard error, not standard output: standard output carries frames.
    korv::logdiag::bareLine("[getLogSize] The file pointer is NULL");
    return UINT64_MAX;
  }
  const off_t position = ::ftello(file_);
  if (position < 0) {
    const int err = errno;
    korv::logdiag::loggingError("[getLogSize] Could not get the file size because of error : " +
                                std::to_string(position) + ": " + std::to_string(err));
    return kRotateAboveBytes + 1;  // rotate: a fresh file has a readable position
  }
  return static_cast<uint64_t>(position);
}

void KLogger::swapLogFile() {
  std::lock_guard rotation(rotationMutex_);
  std::string oldName;
  bool hasFile = false;
  {
    Poco::ScopedReadRWLock lock(writeLock_);
    hasFile = file_ != nullptr;
    oldName = currentLogFileName_;
  }
  if (!hasFile) {
    logMessagePF(severity(KRUtils::Logging::kError), "No log file to swap!");
    return;
  }

  // Created without the lock: records keep going to the old file meanwhile.
  std::string newName;
  FILE* newStream = nullptr;
  try {
    createLogFile(newName, newStream);
  } catch (...) {
    newStream = nullptr;  // createLogFile has reported it
  }
  if (newStream != nullptr && newName == oldName) {
    // A clock that did not move gives the same name: that is the open file.
    std::fclose(newStream);
    newStream = nullptr;
  }
  if (newStream == nullptr) {
    logMessagePF(severity(KRUtils::Logging::kError), "Failed to rotate log %s", oldName);
    return;
  }
  logMessagePF(severity(KRUtils::Logging::kInfo), "New log %s", newName);

  FILE* oldStream = nullptr;
  {
    Poco::ScopedWriteRWLock lock(writeLock_);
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
    Poco::ScopedWriteRWLock lock(writeLock_);
    while (!previousLogFiles_.empty() && previousLogFiles_.size() >= maxPreviousLogFiles_) {
      previousLogFiles_.pop_front();
    }
    previousLogFiles_.push_back(oldName);
  }
  logMessagePF(severity(KRUtils::Logging::kInfo), "Previous log %s", oldName);
}

void KLogger::logCleanUp() {
  if (prefix_.empty()) return;
  const CMessageContext debug = severity(KRUtils::Logging::kDebugLow);
  try {
    const std::string ownPrefix = namePrefix();
    std::string current;
    std::string initial;
    bool rotated = false;
    {
      Poco::ScopedReadRWLock lock(writeLock_);
      current = currentLogFileName_;
      initial = initialLogFileName_;
      rotated = !previousLogFiles_.empty();
    }

    uint64_t composite = 0;
    if (rotated) {
      // The first file of this run is counted but never removed. A first
      // file that is gone (removed by hand, or its archive never written on
      // a full disk) counts as nothing: failing the pass here would stop
      // every later cleanup of this process.
      std::error_code ec;
      const auto size = fs::file_size(logDirectory_ + "/" + initial, ec);
      if (!ec) composite = size;
    }
    const std::set<std::string> skip{current, initial};

    KRUtils::FileUtils::FindFilesAndOperateOptions options;
    options.prefixes = {ownPrefix};
    options.suffixes = {".zip", ".log"};
    options.skip = skip;
    options.recursive = true;
    options.recursiveCheckForDir = [](const fs::directory_entry& entry) {
      return startsWith(entry.path().filename().string(), "log-");
    };
    options.logger = this;
    options.ignoreErrors = true;

    struct Candidate {
      std::string path;
      uint64_t size;
      uint64_t modified;
    };
    std::vector<Candidate> candidates;
    KRUtils::FileUtils::findFilesAndOperateV2(
        cleanupDirectory_, options, [&](const fs::directory_entry& entry) {
          const std::string name = entry.path().filename().string();
          if (!isOwnLogFile(name)) return;
          // Another running logger's open log is, like this logger's own
          // current file, neither counted nor removed.
          if (endsWith(name, ".log") && korv::logfile::inUse(entry.path().string())) return;
          const uint64_t size = entry.file_size();
          std::error_code ec;
          const auto modified = entry.last_write_time(ec);
          composite += size;
          candidates.push_back(
              {entry.path().string(), size,
               ec ? 0 : static_cast<uint64_t>(modified.time_since_epoch().count())});
        });

    const uint64_t budget = maxCompositeSize_.load();
    logMessagePF(debug,
                 "[logCleanUp] maxCompositeSize: %llu, Current compositeSize: %llu, "
                 "skippedFiles: %s",
                 budget, composite, join(skip));

    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
    for (const auto& candidate : candidates) {
      if (composite <= budget) break;
      // Held until the file is removed, so no logger can take it up meanwhile.
      const korv::logfile::FileHold hold(candidate.path);
      if (hold.state() == korv::logfile::FileHold::State::InUse) {
        logMessagePF(debug, "[logCleanUp] Left %s alone: open in a running logger", candidate.path);
        continue;
      }
      if (hold.state() == korv::logfile::FileHold::State::Replaced) continue;
      std::error_code sizeEc;
      uint64_t size = fs::file_size(candidate.path, sizeEc);
      if (sizeEc) size = static_cast<uint64_t>(-1);
      std::error_code removeEc;
      if (fs::remove(candidate.path, removeEc)) {
        // A size that could not be read counts as the walk saw it; the
        // all-ones value would wrap the total around.
        const uint64_t removedSize = sizeEc ? candidate.size : size;
        composite -= std::min(composite, removedSize);
        logMessagePF(debug, "Removed %s, Current total log file size: %u", candidate.path,
                     composite);
      } else if (removeEc) {
        logMessagePF(debug,
                     "Remove failed for %s, Current total log file size: %llu,  Error: [Value: "
                     "%d Message: %s]",
                     candidate.path, composite, removeEc.value(), removeEc.message());
      } else {
        logMessagePF(debug,
                     "File already removed %s, Current total log file size: %llu, Removed file "
                     "size: %llu",
                     candidate.path, composite, size);
      }
    }
    if (composite > budget) {
      logMessagePF(severity(KRUtils::Logging::kWarning),
                   "Could not remove sufficient files to bring total size under desired "
                   "threashold for this module; remaining log file data sise: %llu",
                   composite);
    }
  } catch (const std::runtime_error& e) {
    korv::logdiag::loggingError("[logCleanUp] Runtime error: " + std::string(e.what()));
    throw;
  } catch (const std::exception& e) {
    korv::logdiag::loggingError("[logCleanUp] Error occurred: " + korv::logdiag::exceptionText(e));
  } catch (...) {
    // Standard error, not standard output: standard output carries frames.
    korv::logdiag::bareLine("[logCleanUp] unable to infer error in logCleanup");
  }
}

void KLogger::forceCleanUp() {
  if (prefix_.empty()) return;
  std::set<std::string> extraPrefixes;
  if (prefix_ == "KRATray" && extraName_.empty()) extraPrefixes.insert("KRAAuth");
  extraPrefixes.insert(extraCleanupPrefixes_.begin(), extraCleanupPrefixes_.end());

  // Held for the whole walk: a rotation meanwhile would open a log that is
  // not on the list of files to keep.
  std::lock_guard rotation(rotationMutex_);
  std::set<std::string> skip;
  {
    Poco::ScopedReadRWLock lock(writeLock_);
    skip.insert(initialLogFileName_);
    skip.insert(currentLogFileName_);
    skip.insert(previousLogFiles_.begin(), previousLogFiles_.end());
  }
  logMessagePF(severity(KRUtils::Logging::kDebugLow),
               "[forceCleanUp] Starting log file removal, skipping files: %s", join(skip));

  const auto removable = [&](const std::string& name) {
    if ((endsWith(name, ".log") || endsWith(name, ".zip")) && isOwnLogFile(name)) return true;
    if (extraName_.empty() && startsWith(name, prefix_) &&
        (endsWith(name, ".snapshot") || endsWith(name, ".dmp") || endsWith(name, ".dmp.zip"))) {
      return true;
    }
    return std::any_of(extraPrefixes.begin(), extraPrefixes.end(),
                       [&](const std::string& p) { return !p.empty() && startsWith(name, p); });
  };

  KRUtils::FileUtils::findFilesAndOperate(
      logDirectory_, {}, {}, skip,
      [&](const Poco::DirectoryIterator& it) {
        if (!removable(it.name())) return;
        const std::string path = it.path().toString();
        // Held until the file is deleted, so no logger can take it up meanwhile.
        const korv::logfile::FileHold hold(path);
        if (hold.state() == korv::logfile::FileHold::State::InUse) {
          logMessagePF(severity(KRUtils::Logging::kDebugLow),
                       "[forceCleanUp] Left %s alone: open in a running logger", path);
          return;
        }
        if (hold.state() == korv::logfile::FileHold::State::Replaced) return;
        auto guard = ExceptionLogOptions::swallowAll(
            "[forceCleanUp]: ", ExceptionLogOptions::makeContext(fmt::sprintf("delete %s. ", path)),
            this);
        guard.rethrowRuntimeErrors = true;
        // A file the monitor removed meanwhile raises "file not found"; the
        // guard reports it and the walk goes on.
        if (runGuarded(guard, [&] { Poco::File(path).remove(false); })) {
          logMessagePF(severity(KRUtils::Logging::kDebugLow),
                       "[forceCleanUp] Successfully deleted %s", path);
        }
      },
      this);
}
