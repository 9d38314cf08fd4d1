// The holder of the platform-side logger object and its logging functions.
#include "logging/KRFoundationLogger.h"

#include <mutex>
#include <utility>

#include "platform/foundation/NoDestructor.h"

namespace {

// The logger object, under a lock: set rarely, read on each log call.
// (libstdc++ 12's std::atomic<std::shared_ptr> lets go of its internal lock
// after a load without a release, so a store after a load on another thread
// is a data race as the thread checker sees it; a mutex orders both.)
struct LoggerSlot {
  std::mutex mutex;
  std::shared_ptr<FoundationLoggerProtocol> object;
};

// Never destroyed: platform-side classes may still log from their queues
// while the process exits.
LoggerSlot& loggerSlot() {
  static korv::foundation::NoDestructor<LoggerSlot> slot;
  return *slot;
}

using Method = void (FoundationLoggerProtocol::*)(const char*, va_list);

// Calls `method` with a C argument list built from the trailing arguments.
void callWithArgs(FoundationLoggerProtocol& object, Method method, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (object.*method)(format, args);
  va_end(args);
}

// A message with no arguments passes through "%s", so its "%" signs are
// printed as they are and never read an argument.
void logVerbatim(Method method, const std::string& message) {
  if (auto object = KRFoundationLogger::loggerObject()) {
    callWithArgs(*object, method, "%s", message.c_str());
  }
}

void logFormat(Method method, const char* format, va_list args) {
  if (auto object = KRFoundationLogger::loggerObject()) ((*object).*method)(format, args);
}

}  // namespace

std::shared_ptr<FoundationLoggerProtocol> KRFoundationLogger::loggerObject() {
  auto& slot = loggerSlot();
  std::lock_guard lock(slot.mutex);
  return slot.object;
}

void KRFoundationLogger::setLoggerObject(std::shared_ptr<FoundationLoggerProtocol> object) {
  auto& slot = loggerSlot();
  std::shared_ptr<FoundationLoggerProtocol> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.object, std::move(object));
  }
  // The old object, when this was its last holder, ends here, unlocked.
}

void KRFoundationLogger::initialize(std::shared_ptr<FoundationLoggerProtocol> object) {
  auto& slot = loggerSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.object) slot.object = std::move(object);
}

void KRFoundationLogger::info(const std::string& message) {
  logVerbatim(&FoundationLoggerProtocol::info, message);
}
void KRFoundationLogger::error(const std::string& message) {
  logVerbatim(&FoundationLoggerProtocol::error, message);
}
void KRFoundationLogger::debug(const std::string& message) {
  logVerbatim(&FoundationLoggerProtocol::debug, message);
}

void KRFoundationLogger::infoFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormat(&FoundationLoggerProtocol::info, format, args);
  va_end(args);
}
void KRFoundationLogger::errorFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormat(&FoundationLoggerProtocol::error, format, args);
  va_end(args);
}
