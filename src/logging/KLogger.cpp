// KLogger: construction, init, destroy, log file creation and settings.
#include "logging/KLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Timezone.h>
#include <fmt/format.h>

#include "logging/KLoggerDiagnostics.h"
#include "logging/LogFileLock.h"
#include "logging/LoggingSetup.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "utils/TimeUtils.h"

using korv::logging::bareLine;
using korv::logging::exceptionText;
using korv::logging::loggingError;

namespace {

// The log directory is private to its user but listable, like the user's
// other application-support folders; files are readable for support tools.
constexpr mode_t kLogDirMode = 0755;
constexpr mode_t kLogFileMode = 0644;
// The stream's buffer: one page, the size of the largest record, so a record
// never needs two buffer flushes.
constexpr size_t kStreamBufferSize = 4096;
// Opens of a fresh log name that another logger's maintenance removed
// between the open and the lock. Each retry needs a pass to hit that moment
// again; three in a row do not happen.
constexpr int kOpenAttempts = 3;

std::string errorText(int err) {
  return std::strerror(err);
}

}  // namespace

LogLevel severityToLogLevel(int32_t severity) {
  // Indexed by severity 1..7; everything else is information.
  static constexpr LogLevel kTable[7] = {kLogLevelDebug, kLogLevelDebug,   kLogLevelDebug,
                                         kLogLevelInfo,  kLogLevelWarning, kLogLevelError,
                                         kLogLevelError};
  if (severity < 1 || severity > 7) return kLogLevelInfo;
  return kTable[severity - 1];
}

KLogger& KLogger::getInstance() {
  static KLogger instance;
  return instance;
}

// The function-try-block also covers the members' own construction (locks,
// thread object, event): a failure there is shown and propagates.
KLogger::KLogger() try {
  try {
    korv::foundation::MutexLock lock(monitorMutex_);
    monitorStopEvent_.reset();
  } catch (const std::exception& e) {
    bareLine("Exception in KLogger Constructor; error: " + exceptionText(e));
  }
} catch (const Poco::Exception& e) {
  bareLine("Exception in KLogger Constructor. Exception: [" + e.displayText() + "]");
} catch (...) {
  bareLine("Exception in KLogger Constructor");
}

KLogger::~KLogger() {
  destroy();
  if (!monitorStarted_.load()) return;
  try {
    {
      korv::foundation::MutexLock lock(monitorMutex_);
      monitorStopEvent_.set();
    }
    monitorThread_.join(kMonitorJoinMs);
  } catch (const std::exception& e) {
    loggingError("Failed to join monitor thread. " + exceptionText(e));
  } catch (...) {
    loggingError("Failed to join monitor thread. unknown error");
  }
}

korv::Clock& KLogger::clock() const {
  return clock_ ? *clock_ : korv::Clock::get();
}

void KLogger::init(const std::string& prefix, const std::string& logDirectory,
                   const std::string& extraName, bool keepStdStreams) {
  // The arguments may be the saved settings themselves (re-initialisation),
  // so copy them before anything is assigned.
  const std::string newPrefix = prefix;
  const std::string newDirectory = logDirectory;
  const std::string newExtraName = extraName;

  {
    korv::foundation::MutexLock lock(fallbackMutex_);
    saved_ = SavedSettings{newPrefix, newDirectory, newExtraName};
    if (!hasSavedSettings_) firstInitKeepStdStreams_ = keepStdStreams;
    hasSavedSettings_ = true;
  }

  prefix_ = newPrefix;
  logDirectory_ = newDirectory;
  extraName_ = newExtraName;
  cleanupDirectory_ = newDirectory;
  extraCleanupPrefixes_.clear();
  redirectStdStreams_ = !keepStdStreams;
  // startMonitor_ keeps its value (true unless a test turned it off).
  stderrOnWriteFailure_ = true;
  stderrEchoAllowed_ = true;

  cleanupRequested_.store(false);
  consoleEcho_.store(false);
  threshold_.store(kLogLevelDebug);

  try {
    korv::foundation::MutexLock lock(fileMutex_);
    createLogFile(currentLogFileName_, file_);
    initialLogFileName_ = currentLogFileName_;
    stdStreamsRedirected_.store(redirectStdStreams_);
    if (redirectStdStreams_) redirectStdStreams(file_);
    initialised_.store(true);
  } catch (const Poco::Exception& e) {
    loggingError("[init] Failed to initialize: " + e.displayText());
  } catch (const std::exception& e) {
    loggingError("[init] Error occurred: " + std::string(e.what()));
  } catch (...) {
    bareLine("[init] unable to infer error");
  }

  if (startMonitor_) startMonitorThread();

  try {
    const std::string zone = Poco::Timezone::name() + ", Offset: " +
                             std::to_string(KRUtils::TimeUtils::zoneOffsetAt(
                                 clock().wallNow().epochMicroseconds() / 1000000)) +
                             ", Standard Name: " + Poco::Timezone::standardName() +
                             ", UTC Offset: " + std::to_string(Poco::Timezone::utcOffset());
    CMessageContext context;
    context.severity = KRUtils::Logging::kInfo;
    logMessagePF(context, "Timezone: %s", zone);
  } catch (const std::exception& e) {
    loggingError("[init] Error occurred: " + exceptionText(e));
  }
}

void KLogger::startMonitorThread() {
  // One monitor per logger for its whole life: a later init (a second caller
  // or the writer's re-initialisation) finds it running.
  if (monitorStarted_.exchange(true)) return;
  try {
    korv::foundation::MutexLock lock(monitorMutex_);
    monitorThread_.start(monitorRunnable_);
  } catch (const std::exception& e) {
    monitorStarted_.store(false);
    loggingError("[init] Error occurred: " + exceptionText(e));
  }
}

void KLogger::destroy() {
  try {
    korv::foundation::MutexLock lock(fileMutex_);
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    currentLogFileName_.clear();
    initialised_.store(false);
  } catch (const std::runtime_error& e) {
    loggingError("[destroy] Runtime error: " + std::string(e.what()));
  } catch (const std::exception& e) {
    loggingError("[destroy] Error occurred: " + exceptionText(e));
  } catch (...) {
    bareLine("[destroy] unable to infer error in destroy");
  }
}

std::string KLogger::makeLogFileName(const std::string& prefix, const std::string& extraName,
                                     int64_t timestampUs) {
  return fmt::format("{}_{}{}{}.log", prefix, extraName.empty() ? std::string() : extraName + "_",
                     "", KRUtils::TimeUtils::timeStampToUTCString(timestampUs, false));
}

void KLogger::createLogFile(std::string& fileName, FILE*& stream) {
  stream = nullptr;
  try {
    fileName = makeLogFileName(prefix_, extraName_, clock().wallNow().epochMicroseconds());
    Poco::Path path;
    if (!path.tryParse(logDirectory_ + "/" + fileName)) return;

    Poco::File directory(logDirectory_);
    if (!directory.exists()) directory.createDirectories();
    setLogDirPermissions();

    // The lock marks the file as this logger's open log for every logger
    // sharing the folder (LogFileLock.h). Close-on-exec: a child process
    // would otherwise keep the lock, and the closed log would never be
    // archived or removed.
    const std::string filePath = path.toString();
    korv::foundation::FileHandle fd;
    for (int attempt = 0; attempt < kOpenAttempts && !fd; ++attempt) {
      fd.reset(::open(filePath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kLogFileMode));
      if (!fd) {
        loggingError("[createLogFile] failed: open " + errorText(errno));
        return;
      }
      int lockError = 0;
      if (korv::logging::lockForWriting(fd.get(), filePath, &lockError)) break;
      if (lockError != 0) {
        // No locks on this file system: the file is used unlocked, as a
        // logger alone in its folder needs none.
        loggingError("[createLogFile] failed: flock " + errorText(lockError));
        break;
      }
      // Another logger's maintenance removed the fresh name between the
      // open and the lock: open it again.
      fd.reset();
    }
    if (!fd) {
      loggingError("[createLogFile] failed: open " + errorText(ENOENT));
      return;
    }
    FILE* file = ::fdopen(fd.get(), "a");
    if (file == nullptr) {
      const int err = errno;
      fd.reset();
      loggingError("[createLogFile] failed: fdopen " + errorText(err));
      return;
    }
    static_cast<void>(fd.release());  // the stream owns it now: fclose closes it
    // Full buffering with the line writer flushing at each newline: a record
    // reaches the file before the call returns, in as few writes as lines.
    std::setvbuf(file, nullptr, _IOFBF, kStreamBufferSize);
    stream = file;
  } catch (const std::runtime_error& e) {
    loggingError("[createLogFile] Runtime error: " + std::string(e.what()));
    throw;
  } catch (const std::exception& e) {
    loggingError("[createLogFile] Error occurred: " + exceptionText(e));
  } catch (...) {
    bareLine("[createLogFile] unable to infer error");
  }
}

void KLogger::setLogDirPermissions() {
  try {
    if (!Poco::File(logDirectory_).exists()) return;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::chown(logDirectory_.c_str(), uid, gid) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "Failed to set owner %d/%d on %s: %s\n", static_cast<int>(uid),
                   static_cast<int>(gid), logDirectory_.c_str(), std::strerror(errno));
    }
    if (::chmod(logDirectory_.c_str(), kLogDirMode) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "Failed to set permission %d on %s: %s\n", static_cast<int>(kLogDirMode),
                   logDirectory_.c_str(), std::strerror(errno));
    }
  } catch (const std::exception& e) {
    loggingError("[createLogFile] setLogDirPermissions error occurred: " + exceptionText(e));
  }
}

void KLogger::redirectStdStreams(FILE* stream) {
  if (stream == nullptr) return;
  const int fd = ::fileno(stream);
  // The notices go to standard error: standard output may be the browser's
  // channel, and after the first dup2 it is the log file anyway.
  if (::dup2(fd, STDOUT_FILENO) >= 0) {
    std::fprintf(stderr, "Redirected stdout\n");
  } else {
    std::fprintf(stderr, "Failed to redirect stdout: %d %s\n", errno, std::strerror(errno));
  }
  if (::dup2(fd, STDERR_FILENO) >= 0) {
    std::fprintf(stderr, "Redirected stderr\n");
  } else {
    std::fprintf(stderr, "Failed to redirect stderr: %d %s\n", errno, std::strerror(errno));
  }
}

void KLogger::setMaxCompositeSize(uint64_t megabytes) {
  // Below 5 MB the logs of one busy session would not fit; above 1000 MB the
  // budget stops protecting the user's disk.
  constexpr uint64_t kMinMegabytes = 5;
  constexpr uint64_t kMaxMegabytes = 1000;
  CMessageContext context;
  if (megabytes < kMinMegabytes || megabytes > kMaxMegabytes) {
    context.severity = KRUtils::Logging::kDebugLow;
    logMessagePF(context, "Log size provided is outside the given limit. Size %lluMB", megabytes);
    return;
  }
  maxCompositeSize_.store(megabytes * 1048576);
  context.severity = KRUtils::Logging::kInfo;
  logMessagePF(context, "maxCompositeSize has been updated to %lluMB, triggering cleanup...",
               megabytes);
  cleanupRequested_.store(true);
}

void KLogger::setConsoleEcho(bool echo) {
  consoleEcho_.store(echo);
}

std::string KLogger::currentLogFileName() const {
  try {
    korv::foundation::MutexLock lock(fileMutex_);
    return currentLogFileName_;
  } catch (...) {
    return std::string();  // the lock is released on the way out
  }
}

std::string KLogger::initialLogFileName() const {
  try {
    korv::foundation::MutexLock lock(fileMutex_);
    return initialLogFileName_;
  } catch (...) {
    return std::string();  // the lock is released on the way out
  }
}

std::list<std::string> KLogger::previousLogFiles() const {
  try {
    korv::foundation::MutexLock lock(fileMutex_);
    return previousLogFiles_;
  } catch (...) {
    return {};  // the lock is released on the way out
  }
}

namespace {
// Every program that uses the logger links this file, so its hooks are in
// place before main (LoggingSetup.h).
[[maybe_unused]] const bool kLoggingHooksInstalled = (korv::logging::installLoggingHooks(), true);
}  // namespace
