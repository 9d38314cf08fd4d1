// Monitor loop, rotation, budget cleanup and forced cleanup.
// Placeholder bodies until log maintenance lands: the loop waits and stops,
// and no maintenance step runs.
#include "logging/KLogger.h"

#include "platform/clock/Clock.h"

void KLoggerMonitor::run() { logger_->runMonitor(); }

void KLogger::runMonitor() {
  setThreadLogTag("LogMon");
  while (!clock().waitFor(monitorStopEvent_, std::chrono::milliseconds(kMonitorWakeMs))) {
    // Rotation, compression and cleanup are not built yet.
  }
}

uint64_t KLogger::getLogSize() { return 0; }
void KLogger::swapLogFile() {}
void KLogger::logCleanUp() {}
void KLogger::forceCleanUp() {}
