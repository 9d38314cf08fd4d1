// Budget cleanup and clear-logs: the steps that touch the folder around the
// choices of LogRetention.h.
//
//   logCleanUp (monitor thread):  walk ─> listing ─> planCleanUp ─> remove
//                                 oldest first while over the budget
//   forceCleanUp (caller thread): walk ─> removableOnClearLogs ─> remove
//
// forceCleanUp reads the recorded names under fileMutex and walks under
// rotationMutex, so no rotation opens a new log during its walk; when it
// and the monitor meet a file the other already removed, the deletion is
// reported and skipped. Every pass leaves alone the files that running
// loggers (this one and others sharing the folder) hold open.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <Poco/File.h>

#include "logging/KLogger.h"
#include "logging/KLoggerDiagnostics.h"
#include "logging/LogFileLock.h"
#include "utils/ExceptionLogOptions.h"
#include "utils/FileUtils.h"

namespace fs = std::filesystem;
using korv::logging::CleanUpPlan;
using korv::logging::ListedFile;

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

}  // namespace

void KLogger::logCleanUp() {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(monitorSequence_);
  if (prefix_.empty()) return;
  const CMessageContext debug = severity(KRUtils::Logging::kDebugLow);
  try {
    std::string current;
    std::string initial;
    bool rotated = false;
    {
      korv::foundation::MutexLock lock(fileMutex_);
      current = currentLogFileName_;
      initial = initialLogFileName_;
      rotated = !previousLogFiles_.empty();
    }

    uint64_t keptSize = 0;
    if (rotated) {
      // The first file of this run is counted but never removed. A first
      // file that is gone (removed by hand, or its archive never written on
      // a full disk) counts as nothing: failing the pass here would stop
      // every later cleanup of this process.
      std::error_code ec;
      const auto size = fs::file_size(logDirectory_ + "/" + initial, ec);
      if (!ec) keptSize = size;
    }
    const std::set<std::string> skip{current, initial};
    const std::vector<ListedFile> listing = listForCleanUp(skip);

    const uint64_t budget = maxCompositeSize_.load();
    const CleanUpPlan plan = korv::logging::planCleanUp(names(), listing, keptSize, budget);
    logMessagePF(debug,
                 "[logCleanUp] maxCompositeSize: %llu, Current compositeSize: %llu, "
                 "skippedFiles: %s",
                 budget, plan.compositeSize, join(skip));
    removeForBudget(plan, budget);
  } catch (const std::runtime_error& e) {
    korv::logging::loggingError("[logCleanUp] Runtime error: " + std::string(e.what()));
    throw;
  } catch (const std::exception& e) {
    korv::logging::loggingError("[logCleanUp] Error occurred: " + korv::logging::exceptionText(e));
  } catch (...) {
    // Standard error, not standard output: standard output carries frames.
    korv::logging::bareLine("[logCleanUp] unable to infer error in logCleanup");
  }
}

std::vector<ListedFile> KLogger::listForCleanUp(const std::set<std::string>& skip) {
  const korv::logging::LogNames own = names();
  KRUtils::FileUtils::FindFilesAndOperateOptions options;
  options.prefixes = {own.namePrefix()};
  options.suffixes = {".zip", ".log"};
  options.skip = skip;
  options.recursive = true;
  options.recursiveCheckForDir = [](const fs::directory_entry& entry) {
    return startsWith(entry.path().filename().string(), "log-");
  };
  options.logger = this;
  options.ignoreErrors = true;

  std::vector<ListedFile> listing;
  KRUtils::FileUtils::findFilesAndOperateV2(
      cleanupDirectory_, options, [&](const fs::directory_entry& entry) {
        ListedFile file;
        file.path = entry.path().string();
        file.name = entry.path().filename().string();
        // Only this logger's names are probed: the probe takes the file's
        // lock for a moment, which another program's files are spared.
        if (!own.isOwnLogFile(file.name)) return;
        file.heldElsewhere = endsWith(file.name, ".log") && korv::logging::inUse(file.path);
        if (!file.heldElsewhere) {
          file.size = entry.file_size();
          std::error_code ec;
          const auto modified = entry.last_write_time(ec);
          file.modified = ec ? 0 : static_cast<uint64_t>(modified.time_since_epoch().count());
        }
        listing.push_back(std::move(file));
      });
  return listing;
}

void KLogger::removeForBudget(const CleanUpPlan& plan, uint64_t budget) {
  const CMessageContext debug = severity(KRUtils::Logging::kDebugLow);
  uint64_t composite = plan.compositeSize;
  // Down the whole order rather than the planned count: a file taken up or
  // removed since the listing frees nothing, and the next oldest goes instead.
  for (const auto& candidate : plan.removalOrder) {
    if (composite <= budget) break;
    // Held until the file is removed, so no logger can take it up meanwhile.
    const korv::logging::FileHold hold(candidate.path);
    if (hold.state() == korv::logging::FileHold::State::InUse) {
      logMessagePF(debug, "[logCleanUp] Left %s alone: open in a running logger", candidate.path);
      continue;
    }
    if (hold.state() == korv::logging::FileHold::State::Replaced) continue;
    std::error_code sizeEc;
    uint64_t size = fs::file_size(candidate.path, sizeEc);
    if (sizeEc) size = static_cast<uint64_t>(-1);
    std::error_code removeEc;
    if (fs::remove(candidate.path, removeEc)) {
      // A size that could not be read counts as the walk saw it; the
      // all-ones value would wrap the total around.
      const uint64_t removedSize = sizeEc ? candidate.size : size;
      composite -= std::min(composite, removedSize);
      logMessagePF(debug, "Removed %s, Current total log file size: %u", candidate.path, composite);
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
}

void KLogger::forceCleanUp() {
  if (prefix_.empty()) return;
  std::set<std::string> extraPrefixes;
  if (prefix_ == "KRATray" && extraName_.empty()) extraPrefixes.insert("KRAAuth");
  extraPrefixes.insert(extraCleanupPrefixes_.begin(), extraCleanupPrefixes_.end());

  // Held for the whole walk: a rotation meanwhile would open a log that is
  // not on the list of files to keep.
  korv::foundation::MutexLock rotation(rotationMutex_);
  std::set<std::string> skip;
  {
    korv::foundation::MutexLock lock(fileMutex_);
    skip.insert(initialLogFileName_);
    skip.insert(currentLogFileName_);
    skip.insert(previousLogFiles_.begin(), previousLogFiles_.end());
  }
  logMessagePF(severity(KRUtils::Logging::kDebugLow),
               "[forceCleanUp] Starting log file removal, skipping files: %s", join(skip));

  KRUtils::FileUtils::findFilesAndOperate(
      logDirectory_, {}, {}, skip,
      [&](const Poco::DirectoryIterator& it) {
        if (!korv::logging::removableOnClearLogs(names(), it.name(), extraPrefixes)) return;
        const std::string path = it.path().toString();
        // Held until the file is deleted, so no logger can take it up meanwhile.
        const korv::logging::FileHold hold(path);
        if (hold.state() == korv::logging::FileHold::State::InUse) {
          logMessagePF(severity(KRUtils::Logging::kDebugLow),
                       "[forceCleanUp] Left %s alone: open in a running logger", path);
          return;
        }
        if (hold.state() == korv::logging::FileHold::State::Replaced) return;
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
