/*
 * Supplies the non-template half of runGuarded: it turns a caught exception into one log line and
 * answers whether that exception is swallowed. Within a catch clause, logException runs first and
 * builds the text, logTo delivers it, and swallows then decides from the flags alone. The one
 * piece of shared state is an atomic function pointer, which selects between an installed logger
 * target and the ordinary logging hooks.
 */
#include "utils/ExceptionLogOptions.h"

#include <atomic>

#include <fmt/format.h>

#include "utils/LoggingHooks.h"

ExceptionLogOptions ExceptionLogOptions::swallowAll(std::string_view prefix, std::string context,
                                                    KLogger* logger) {
  ExceptionLogOptions options;
  options.swallowPocoExceptions = true;
  options.swallowStdExceptions = true;
  options.swallowUnknownExceptions = true;
  options.rethrowRuntimeErrors = false;
  // Only a view is stored, so the prefix text must outlive the returned record; the context string
  // is owned by it.
  options.messagePrefix = prefix;
  options.context = std::move(context);
  options.logger = logger;
  return options;
}

std::string ExceptionLogOptions::makeContext(const std::string& description) {
  return fmt::format(" (context: {})", description);
}

namespace KRUtils::Guard {

namespace {
// A plain atomic function pointer is constant-initialised, so the logging
// library's static initialiser may install it before or after this file's.
std::atomic<LoggerTarget> gLoggerTarget{nullptr};
}  // namespace

void installLoggerTarget(LoggerTarget target) {
  gLoggerTarget.store(target);
}

// Called while runGuarded is still handling an exception. An exception escaping from here would
// replace that one and bypass the swallow decision, so delivery failures are dropped.
void logTo(KLogger* logger, int32_t severity, const std::string& message) {
  try {
    if (LoggerTarget target = gLoggerTarget.load()) {
      target(logger, severity, message);
    } else {
      // The message is passed as an argument, not as the format, so a percent sign in an exception
      // text is printed literally.
      Logging::log(severity, "%s", message);
    }
  } catch (...) {
  }
}

void logException(const ExceptionLogOptions& options, Kind kind, const char* what) {
  const std::string prefix(options.messagePrefix);
  std::string message;
  switch (kind) {
    case Kind::Poco:
      message = Logging::formatPrintf("%s%s occurred%s: %s", prefix, "Poco Exception",
                                      options.context, what ? what : "");
      break;
    case Kind::Runtime:
      message = Logging::formatPrintf("%s%s occurred%s: %s", prefix, "std::runtime_error",
                                      options.context, what ? what : "");
      break;
    case Kind::Std:
      message = Logging::formatPrintf("%s%s occurred%s: %s", prefix, "Std Exception",
                                      options.context, what ? what : "");
      break;
    case Kind::Unknown:
      message = Logging::formatPrintf("%sUnknown exception occurred%s", prefix, options.context);
      break;
  }
  logTo(options.logger, Logging::kError, message);
}

bool swallows(const ExceptionLogOptions& options, Kind kind) {
  switch (kind) {
    case Kind::Poco:
      return options.swallowPocoExceptions;
    case Kind::Runtime:
      // The rethrow flag wins: with both flags set, a std::runtime_error propagates while a
      // std::logic_error, which arrives as Kind::Std, is still swallowed.
      return options.swallowStdExceptions && !options.rethrowRuntimeErrors;
    case Kind::Std:
      return options.swallowStdExceptions;
    case Kind::Unknown:
      return options.swallowUnknownExceptions;
  }
  return false;
}

}  // namespace KRUtils::Guard
