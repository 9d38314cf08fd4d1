/*
 * Routes messages and guarded exceptions from lower-level code into KLogger. Neither installing
 * function calls KLogger::getInstance() itself; only the installed callbacks do, at each message
 * that needs it.
 */
#include "logging/LoggingSetup.h"

#include "logging/KLogger.h"
#include "utils/ExceptionLogOptions.h"
#include "utils/LoggingHooks.h"

namespace korv::logging {

namespace {

// The exception guard's lines go to the logger the guard names.
void logThroughLogger(KLogger* logger, int32_t severityValue, const std::string& message) {
  KLogger& target = logger != nullptr ? *logger : KLogger::getInstance();
  CMessageContext context;
  context.severity = severityValue;
  target.logMessagePF(context, "%s", message);
}

}  // namespace

void installLoggerSink() {
  // The filter answers 0 for every message, whatever its context.
  KRUtils::Logging::installHooks([](const CMessageContext&) -> SResult { return 0; },
                                 [](const CMessageContext& context, const std::string& message) {
                                   // The message is passed as an argument to a fixed format, so a
                                   // percent sign in it is not read as a conversion.
                                   KLogger::getInstance().logMessage(
                                       severityToLogLevel(context.severity), "%s", message.c_str());
                                   return SResult{0};
                                 });
}

void installLoggingHooks() {
  KRUtils::Guard::installLoggerTarget(&logThroughLogger);
  KRUtils::Logging::registerBootstrap(&installLoggerSink);
}

}  // namespace korv::logging
