// Test access to KLogger: the clock seam, the switches a test turns before
// init, the maintenance steps a test runs on its own thread, and read-only
// views of the logger's state. Product code never includes this header.
//
//   KLogger logger;
//   KLoggerTesting::setClock(logger, &manualClock);
//   KLoggerTesting::setStartMonitor(logger, false);
//   logger.init(...);
//   KLoggerTesting::compressOldFilesIfAny(logger);
//
// Thread safety: as the KLogger members each function reaches. The setters
// are for a logger no other thread uses yet.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "logging/KLogger.h"

struct KLoggerTesting {
  // Seams and switches, set before init.
  static void setClock(KLogger& logger, korv::Clock* clock) { logger.clock_ = clock; }
  static void setStartMonitor(KLogger& logger, bool start) { logger.startMonitor_ = start; }
  static void setThreshold(KLogger& logger, int32_t threshold) {
    logger.threshold_.store(threshold);
  }

  // Read-only views.
  static std::string initialLogFileName(const KLogger& logger) {
    return logger.initialLogFileName();
  }
  static std::list<std::string> previousLogFiles(const KLogger& logger) {
    return logger.previousLogFiles();
  }
  static std::string logDirectory(const KLogger& logger) { return logger.logDirectory_; }
  static std::string prefix(const KLogger& logger) { return logger.prefix_; }
  static uint64_t maxCompositeSize(const KLogger& logger) {
    return logger.maxCompositeSize_.load();
  }
  static bool isInitialised(const KLogger& logger) { return logger.initialised_.load(); }
  static bool cleanupRequested(const KLogger& logger) { return logger.cleanupRequested_.load(); }
  // Wake-ups the monitor has finished (its work done); tests wait on it after
  // advancing the clock.
  static uint64_t monitorPasses(const KLogger& logger) { return logger.monitorPasses_.load(); }
  // The process-wide count of short writes.
  static int32_t writeFailureCount() { return KLogger::writeFailureCount(); }
  static void resetWriteFailureCount() { KLogger::resetWriteFailureCount(); }

  // Maintenance steps, run on the calling thread.
  static void runMonitor(KLogger& logger) { logger.runMonitor(); }
  static uint64_t getLogSize(KLogger& logger) { return logger.getLogSize(); }
  static void swapLogFile(KLogger& logger) { logger.swapLogFile(); }
  static void logCleanUp(KLogger& logger) { logger.logCleanUp(); }
  static void compressOldFilesIfAny(KLogger& logger) { logger.compressOldFilesIfAny(); }
  static bool createZipAndReplace(KLogger& logger, const std::string& fileName) {
    return logger.createZipAndReplace(fileName);
  }
  static bool createZipArchive(KLogger& logger, const std::string& archivePath,
                               const std::list<std::string>& files) {
    return logger.createZipArchive(archivePath, files);
  }
};
