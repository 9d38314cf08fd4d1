// KLogger: the process-wide file logger.
//
// One call becomes one text record of at most 4096 bytes:
//   2024-05-01 10:20:30.123456(+0200)[4242:4243] INF [LogMon] message\n
// written to the current log file, copied to standard error when asked to or
// when the file write was short, and mirrored into the system log. The
// monitor thread ("LogMon") rotates the file above 10 MiB, compresses closed
// files and keeps all files within the budget.
//
// Threads: any thread may log. The monitor thread alone rotates, compresses
// and cleans up; forceCleanUp runs on its caller's thread. Fields shared
// between threads are atomics or sit under the lock named beside them.
//
// Locks: every lock is a std::mutex held by a scoped guard for a short,
// non-logging section (records reach the logger only after the guard went),
// except that the rotation lock is held across a whole rotation or
// clear-logs walk, which logs. Taken only in this order:
//   rotationMutex_  one rotation or one clear-logs walk at a time
//     -> fileMutex_   the open file, its names and the rotation record
//       -> the writer's line lock (process-wide, KLoggerWriter.cpp)
// Leaves, holding no other lock and taking none: fallbackMutex_ (the
// standard-error fallback and the saved settings) and monitorMutex_ (the
// monitor thread object).
//
// Across processes: each logger holds an advisory lock on its open file,
// and the maintenance leaves alone every file a running logger holds, so
// loggers that share a folder and a name prefix never archive or delete
// each other's open logs (LogFileLock.h).
//
// Implementation is split by concern:
//   KLogger.cpp             construction, init, destroy, file creation,
//                           settings
//   KLoggerWriter.cpp       the record writer, line writer, fallback and
//                           re-initialisation, thread identity, printLengthyLog
//   KLoggerDiagnostics.h    the logger's own diagnostics (standard error only)
//   KLoggerRotation.cpp     monitor loop and rotation
//   KLoggerRetention.cpp    budget cleanup and clear-logs, carrying out the
//                           choices of LogRetention.h
//   KLoggerCompression.cpp  ZIP compression of closed files
//   LogRetention.h          which files to compress or remove (pure)
//   LoggingSetup.h          the process's logging hooks, installed in one place
//   KLoggerTesting.h        test access (clock, monitor steps, read-only views)
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include "logging/LogRetention.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/SequenceChecker.h"
#include "utils/LoggingHooks.h"

namespace korv {
class Clock;
}

// Levels of the writer. Any value above 3 prints "DBG".
using LogLevel = int32_t;
inline constexpr LogLevel kLogLevelError = 0;
inline constexpr LogLevel kLogLevelWarning = 1;
inline constexpr LogLevel kLogLevelInfo = 2;
inline constexpr LogLevel kLogLevelDebug = 3;

// The fixed seven-entry severity table: 1-3 DBG, 4 INF, 5 WAR, 6-7 ERR,
// anything else INF.
LogLevel severityToLogLevel(int32_t severity);

class KLogger;

// Runnable of the monitor thread; its run operation calls runMonitor.
class KLoggerMonitor : public Poco::Runnable {
 public:
  explicit KLoggerMonitor(KLogger* logger) : logger_(logger) {}
  void run() override;

 private:
  KLogger* logger_;
};

class KLogger {
 public:
  static constexpr size_t kMaxRecordLength = 4096;
  static constexpr uint64_t kRotateAboveBytes = 10485760;         // 10 MiB
  static constexpr long kMonitorWakeMs = 10000;                   // monitor period
  static constexpr long kMonitorJoinMs = 5000;                    // destructor's join
  static constexpr uint64_t kDefaultMaxCompositeSize = 52428800;  // 50 MiB
  static constexpr int32_t kMaxWriteFailures = 101;

  // The process-wide logger (function-local static).
  static KLogger& getInstance();

  // A fresh logger for tests; the process uses getInstance().
  KLogger();
  ~KLogger();
  KLogger(const KLogger&) = delete;
  KLogger& operator=(const KLogger&) = delete;

  void init(const std::string& prefix, const std::string& logDirectory,
            const std::string& extraName, bool keepStdStreams);
  void destroy();

  void setMaxCompositeSize(uint64_t megabytes);
  void setConsoleEcho(bool echo);

  void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void logMessageV(LogLevel level, const char* format, va_list args);

  template <class... Args>
  void logMessagePF(const CMessageContext& context, const char* format, const Args&... args) {
    std::string message = KRUtils::Logging::formatForRecord(format, args...);
    logMessage(severityToLogLevel(context.severity), "%s", message.c_str());
  }

  void printLengthyLog(LogLevel level, const char* text, size_t length, size_t splitLength,
                       std::string* currentFileName = nullptr);

  // Tag printed in brackets in every record of the calling thread.
  static void setThreadLogTag(const std::string& tag);

  // Removes every file of this logger but the open and recorded ones, on
  // the caller's thread (a clear-logs request); see KLoggerRetention.cpp.
  void forceCleanUp();

  // The name of the open log file; empty while none is open.
  std::string currentLogFileName() const;

  // "{prefix}_{extraName_}{}{time}.log" for a time stamp in microseconds.
  static std::string makeLogFileName(const std::string& prefix, const std::string& extraName,
                                     int64_t timestampUs);

  // Public flag: mirror every written message to the system log.
  std::atomic<bool> mirrorToSystemLog{false};

 private:
  friend class KLoggerMonitor;
  friend struct KLoggerTesting;

  // The saved arguments the writer's re-initialisation passes to init.
  struct SavedSettings {
    std::string prefix;
    std::string directory;
    std::string extraName;
  };

  korv::Clock& clock() const;
  korv::logging::LogNames names() const { return {prefix_, extraName_}; }

  // Construction and files (KLogger.cpp).
  void createLogFile(std::string& fileName, FILE*& stream);
  void setLogDirPermissions();
  void redirectStdStreams(FILE* stream);
  void startMonitorThread();
  std::string initialLogFileName() const;
  std::list<std::string> previousLogFiles() const;

  // Writer (KLoggerWriter.cpp).
  void emitRecord(LogLevel level, char* record, size_t length, size_t prefixLength);
  size_t writeRecordLines(const char* record, size_t length) KORV_REQUIRES(fileMutex_);
  void stderrFallback(const char* record, size_t length, bool shortWrite);
  // Step 2 of the standard-error fallback, run without any lock held.
  void reinitialiseAfterWriteFailures(const SavedSettings& saved);
  // The process-wide count of short writes (see the standard-error fallback).
  static int32_t writeFailureCount();
  static void resetWriteFailureCount();

  // Monitor and rotation (KLoggerRotation.cpp).
  void runMonitor();
  uint64_t getLogSize();
  void swapLogFile();
  FILE* openNextLogFile(const std::string& currentName, std::string& newName);

  // Budget cleanup (KLoggerRetention.cpp).
  void logCleanUp();
  std::vector<korv::logging::ListedFile> listForCleanUp(const std::set<std::string>& skip);
  void removeForBudget(const korv::logging::CleanUpPlan& plan, uint64_t budget);

  // Compression (KLoggerCompression.cpp).
  void compressOldFilesIfAny();
  bool createZipAndReplace(const std::string& fileName);
  bool createZipArchive(const std::string& archivePath, const std::list<std::string>& files);

  // Settings (written by init on the initialising thread).
  std::string prefix_;
  std::string logDirectory_;
  std::string extraName_;
  std::string cleanupDirectory_;
  std::set<std::string> extraCleanupPrefixes_;
  bool redirectStdStreams_ = false;
  bool startMonitor_ = true;
  bool stderrOnWriteFailure_ = true;
  bool stderrEchoAllowed_ = true;

  std::atomic<bool> initialised_{false};
  KLoggerMonitor monitorRunnable_{this};
  std::atomic<bool> cleanupRequested_{false};

  // One rotation or one clear-logs walk at a time: a walk never meets a log
  // opened after it took its list of files to keep. Taken before fileMutex_.
  korv::foundation::Mutex rotationMutex_ KORV_ACQUIRED_BEFORE(fileMutex_);
  // The open file, its names and the rotation record (the fields marked).
  mutable korv::foundation::Mutex fileMutex_;
  FILE* file_ KORV_GUARDED_BY(fileMutex_) = nullptr;
  std::string currentLogFileName_ KORV_GUARDED_BY(fileMutex_);
  std::string initialLogFileName_ KORV_GUARDED_BY(fileMutex_);
  std::list<std::string> previousLogFiles_ KORV_GUARDED_BY(fileMutex_);  // oldest first
  uint8_t maxPreviousLogFiles_ = 5;

  std::atomic<bool> consoleEcho_{false};
  std::atomic<bool> stdStreamsRedirected_{false};
  std::atomic<int32_t> threshold_{0};
  std::atomic<uint64_t> maxCompositeSize_{kDefaultMaxCompositeSize};

  // The standard-error fallback's state. What the re-initialisation passes
  // to init: the last init's arguments, and the first init's
  // keepStdStreams, so that a process whose standard output carries frames
  // never gets it redirected.
  korv::foundation::Mutex fallbackMutex_;
  SavedSettings saved_ KORV_GUARDED_BY(fallbackMutex_);
  bool hasSavedSettings_ KORV_GUARDED_BY(fallbackMutex_) = false;
  bool firstInitKeepStdStreams_ KORV_GUARDED_BY(fallbackMutex_) = true;
  bool reinitialising_ KORV_GUARDED_BY(fallbackMutex_) = false;

  // The monitor thread object; start and join under monitorMutex_.
  korv::foundation::Mutex monitorMutex_;
  Poco::Thread monitorThread_ KORV_GUARDED_BY(monitorMutex_);
  std::atomic<bool> monitorStarted_{false};
  Poco::Event monitorStopEvent_{Poco::Event::EVENT_AUTORESET};
  std::atomic<uint64_t> monitorPasses_{0};  // written by the monitor thread

  korv::Clock* clock_ = nullptr;  // nullptr: korv::Clock::get()

  // The maintenance's: rotation, compression and the budget cleanup run on
  // one thread at a time, the monitor's (a test's own thread when it runs
  // the steps itself, KLoggerTesting.h).
  KORV_SEQUENCE_CHECKER(monitorSequence_);
};
