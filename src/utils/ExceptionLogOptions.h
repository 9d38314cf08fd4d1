// ExceptionLogOptions: how a guarded step reports an exception and whether
// the exception is swallowed or raised again.
//
// A step that may raise (deleting a file, writing an archive, handling one
// directory entry) runs inside runGuarded(options, step). When it raises,
// the guard logs one ERR line on the chosen logger:
//   "<prefix><kind> occurred<context>: <what>"
// with the kind "Poco Exception", "std::runtime_error" or "Std Exception",
// or "<prefix>Unknown exception occurred<context>" for anything else, and
// then swallows or rethrows as the flags say. The utility library cannot
// link the logger, so the line goes through KRUtils::Guard::logTo, whose
// target the logging library installs at static initialisation
// (logging/LoggingSetup.h); without a target the line takes the ordinary
// logging hooks to the process-wide logger.
//
// Threads: the record is a value; each guarded call uses its own copy.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <Poco/Exception.h>

class KLogger;

struct ExceptionLogOptions {
  bool swallowPocoExceptions = false;
  bool swallowStdExceptions = false;
  bool swallowUnknownExceptions = false;
  // Raise runtime errors again even when swallowStdExceptions is set.
  bool rethrowRuntimeErrors = false;
  std::string_view messagePrefix;
  // Empty, or " (context: <what was being done>)" (see makeContext).
  std::string context;
  // Logger to write to; null means KLogger::getInstance().
  KLogger* logger = nullptr;

  // All three swallow flags set, runtime errors swallowed too.
  static ExceptionLogOptions swallowAll(std::string_view prefix, std::string context = {},
                                        KLogger* logger = nullptr);
  // " (context: <description>)".
  static std::string makeContext(const std::string& description);
};

namespace KRUtils::Guard {

enum class Kind { Poco, Runtime, Std, Unknown };

// Writes `message` at `severity` through logMessagePF on `logger` (null:
// KLogger::getInstance()). Installed by the logging library.
using LoggerTarget = void (*)(KLogger* logger, int32_t severity, const std::string& message);
void installLoggerTarget(LoggerTarget target);
void logTo(KLogger* logger, int32_t severity, const std::string& message);

// Logs one caught exception as the record says. Exposed for tests.
void logException(const ExceptionLogOptions& options, Kind kind, const char* what);

// Whether an exception of this kind is swallowed after it was logged.
bool swallows(const ExceptionLogOptions& options, Kind kind);

}  // namespace KRUtils::Guard

// Runs `step` under the guard. True when the step completed; false when it
// raised and the exception was swallowed. Rethrows when the flags say so.
template <class Step>
bool runGuarded(const ExceptionLogOptions& options, Step&& step) {
  using KRUtils::Guard::Kind;
  // POCO's exceptions derive from std::exception and runtime errors from
  // std::exception, so the most specific kinds are caught first.
  try {
    std::forward<Step>(step)();
    return true;
  } catch (const Poco::Exception& e) {
    KRUtils::Guard::logException(options, Kind::Poco, e.displayText().c_str());
    if (!KRUtils::Guard::swallows(options, Kind::Poco)) throw;
  } catch (const std::runtime_error& e) {
    KRUtils::Guard::logException(options, Kind::Runtime, e.what());
    if (!KRUtils::Guard::swallows(options, Kind::Runtime)) throw;
  } catch (const std::exception& e) {
    KRUtils::Guard::logException(options, Kind::Std, e.what());
    if (!KRUtils::Guard::swallows(options, Kind::Std)) throw;
  } catch (...) {
    KRUtils::Guard::logException(options, Kind::Unknown, nullptr);
    if (!KRUtils::Guard::swallows(options, Kind::Unknown)) throw;
  }
  return false;
}
