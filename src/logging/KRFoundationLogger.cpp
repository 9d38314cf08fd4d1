// The holder of the platform-side logger object and its logging functions.
#include "logging/KRFoundationLogger.h"

#include <atomic>

namespace {

// Never destroyed: platform-side classes may still log from their queues
// while the process exits.
std::atomic<std::shared_ptr<FoundationLoggerProtocol>>& loggerSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<FoundationLoggerProtocol>>();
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
  return loggerSlot().load(std::memory_order_acquire);
}

void KRFoundationLogger::setLoggerObject(std::shared_ptr<FoundationLoggerProtocol> object) {
  loggerSlot().store(std::move(object), std::memory_order_release);
}

void KRFoundationLogger::initialize(std::shared_ptr<FoundationLoggerProtocol> object) {
  std::shared_ptr<FoundationLoggerProtocol> none;
  loggerSlot().compare_exchange_strong(none, std::move(object), std::memory_order_acq_rel);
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
void KRFoundationLogger::debugFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormat(&FoundationLoggerProtocol::debug, format, args);
  va_end(args);
}
