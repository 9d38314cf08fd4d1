// KLogger: the process-wide file logger.
//
// One call becomes one text record of at most 4096 bytes:
//   2024-05-01 10:20:30.123456(+0200)[4242:4243] INF [LogMon] message\n
// written to the current log file under `writeLock`, copied to standard
// error when asked to or when the file write was short, and mirrored into
// the system log. The monitor thread ("LogMon") rotates the file above
// 10 MiB, compresses closed files and keeps all files within the budget.
//
// Threads: any thread may log. The monitor thread alone rotates, compresses
// and cleans up; forceCleanUp runs on its caller's thread. Fields shared
// between threads are atomics or sit under the lock named beside them.
// Lock order: stderrFallbackLock before writeLock before the line writer's
// mutex; rotationMutex (rotation, clear-logs) before writeLock. No code logs
// while holding writeLock.
//
// Across processes: each logger holds an advisory lock on its open file,
// and the maintenance leaves alone every file a running logger holds, so
// loggers that share a folder and a name prefix never archive or delete
// each other's open logs (LogFileLock.h).
//
// Implementation is split by concern:
//   KLogger.cpp             construction, init, destroy, file creation,
//                           settings, BootstrapLoggingCallbacks
//   KLoggerWriter.cpp       the record writer, line writer, fallback and
//                           re-initialisation, thread identity, printLengthyLog
//   KLoggerDiagnostics.h    the logger's own diagnostics (standard error only)
//   KLoggerMaintenance.cpp  monitor loop, rotation, budget and forced cleanup
//   KLoggerCompression.cpp  ZIP compression of closed files
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/RWLock.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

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

  // Maintenance (monitor thread), see KLoggerMaintenance.cpp.
  void runMonitor();
  uint64_t getLogSize();
  void swapLogFile();
  void logCleanUp();
  void forceCleanUp();

  // Compression (monitor thread), see KLoggerCompression.cpp.
  void compressOldFilesIfAny();
  void filterLogFilesAndOperate(
      const std::set<std::string>& suffixes, const std::set<std::string>& skip,
      const std::function<void(const Poco::DirectoryIterator&)>& operation);
  bool createZipAndReplace(const std::string& fileName);
  bool createZipArchive(const std::string& archivePath, const std::list<std::string>& files);

  // Name rules shared by maintenance and compression.
  std::string namePrefix() const;
  std::string govPrefix() const;
  // True for this logger's log files: the name starts with namePrefix (or
  // govPrefix) and the next character is an ASCII digit.
  bool isOwnLogFile(const std::string& fileName) const;
  // "{prefix}_{extraName_}{}{time}.log" for a time stamp in microseconds.
  static std::string makeLogFileName(const std::string& prefix, const std::string& extraName,
                                     int64_t timestampUs);

  // Public flag: mirror every written message to the system log.
  std::atomic<bool> mirrorToSystemLog{false};

  // Test seams and read-only views.
  void setClock(korv::Clock* clock) { clock_ = clock; }
  korv::Clock& clock() const;
  std::string currentLogFileName() const;
  std::string initialLogFileName() const;
  std::list<std::string> previousLogFiles() const;
  std::string logDirectory() const { return logDirectory_; }
  std::string prefix() const { return prefix_; }
  uint64_t maxCompositeSize() const { return maxCompositeSize_.load(); }
  bool isInitialised() const { return initialised_.load(); }
  bool cleanupRequested() const { return cleanupRequested_.load(); }
  void setCleanupDirectory(const std::string& dir) { cleanupDirectory_ = dir; }
  void setStartMonitor(bool start) { startMonitor_ = start; }
  void setThreshold(int32_t threshold) { threshold_.store(threshold); }
  // Wake-ups the monitor has finished (its work done); tests wait on it after
  // advancing the clock.
  uint64_t monitorPasses() const { return monitorPasses_.load(); }
  // The process-wide count of short writes (see the standard-error fallback).
  static int32_t writeFailureCount();
  static void resetWriteFailureCount();

 private:
  friend class KLoggerMonitor;

  void createLogFile(std::string& fileName, FILE*& stream);
  void setLogDirPermissions();
  void redirectStdStreams(FILE* stream);
  size_t writeRecordLines(const char* record, size_t length);
  void stderrFallback(const char* record, size_t length, bool shortWrite);
  void startMonitorThread();
  // Step 2 of the standard-error fallback, under stderrFallbackLock_.
  void reinitialiseAfterWriteFailures();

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

  FILE* file_ = nullptr;            // under writeLock_
  mutable Poco::RWLock writeLock_;  // file handle, file names, rotation state
  // One rotation or one clear-logs walk at a time: a walk never meets a log
  // opened after it took its list of files to keep. Taken before writeLock_.
  std::mutex rotationMutex_;

  std::atomic<bool> consoleEcho_{false};
  std::atomic<bool> stdStreamsRedirected_{false};
  std::atomic<int32_t> threshold_{0};
  Poco::Thread monitorThread_;
  std::atomic<bool> monitorStarted_{false};
  std::atomic<uint64_t> maxCompositeSize_{kDefaultMaxCompositeSize};

  // What the writer's re-initialisation passes to init: the last init's
  // arguments, and the first init's keepStdStreams, so that a process whose
  // standard output carries frames never gets it redirected. All four under
  // stderrFallbackLock_.
  std::string savedPrefix_;
  std::string savedDirectory_;
  std::string savedExtraName_;
  bool hasSavedSettings_ = false;
  bool firstInitKeepStdStreams_ = true;

  std::string currentLogFileName_;  // under writeLock_
  std::recursive_mutex monitorMutex_;
  Poco::Event monitorStopEvent_{Poco::Event::EVENT_AUTORESET};
  std::recursive_mutex stderrFallbackLock_;
  std::string initialLogFileName_;  // under writeLock_
  uint8_t maxPreviousLogFiles_ = 5;
  std::list<std::string> previousLogFiles_;  // under writeLock_, oldest first

  korv::Clock* clock_ = nullptr;            // nullptr: korv::Clock::get()
  std::atomic<uint64_t> monitorPasses_{0};  // written by the monitor thread
};

// Installs the logging hooks (messageFilter, messageSink) so that code that
// logs through KRUtils::Logging reaches KLogger::getInstance().
void BootstrapLoggingCallbacks();
