// KPlatformLogger: FoundationLoggerProtocol on top of the process-wide
// KLogger. The platform side has no warning level.
#include "logging/KLogger.h"
#include "logging/KRFoundationLogger.h"

void KPlatformLogger::initializeEventLogger() {
  // The holder keeps the object alive for the rest of the process.
  KRFoundationLogger::initialize(std::make_shared<KPlatformLogger>());
}

void KPlatformLogger::debug(const char* format, va_list args) {
  KLogger::getInstance().logMessageV(kLogLevelDebug, format, args);
}

void KPlatformLogger::info(const char* format, va_list args) {
  KLogger::getInstance().logMessageV(kLogLevelInfo, format, args);
}

void KPlatformLogger::error(const char* format, va_list args) {
  KLogger::getInstance().logMessageV(kLogLevelError, format, args);
}
