// The bridge through which the platform-side classes (XPC layer, process and
// code-signing utilities) log without knowing KLogger.
//
//   KRFoundationLogger::info("Connected to service " + name);   // verbatim
//   KRFoundationLogger::errorFormat("status %d", status);        // printf
//
// Until an object is installed (KPlatformLogger::initializeEventLogger at
// start-up) every message is dropped. `loggerObject` is written once on the
// main thread before any platform-side class logs, and only read afterwards;
// it is nevertheless held under a lock so that tests may install loggers
// from any thread while late handlers still log.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

class FoundationLoggerProtocol {
 public:
  virtual ~FoundationLoggerProtocol() = default;
  virtual void debug(const char* format, va_list args) = 0;
  virtual void info(const char* format, va_list args) = 0;
  virtual void error(const char* format, va_list args) = 0;
};

class KRFoundationLogger {
 public:
  static std::shared_ptr<FoundationLoggerProtocol> loggerObject();
  static void setLoggerObject(std::shared_ptr<FoundationLoggerProtocol> object);
  // Installs `object` unless one is installed already.
  static void initialize(std::shared_ptr<FoundationLoggerProtocol> object);

  // A message with no arguments is logged verbatim: "%" has no meaning.
  static void info(const std::string& message);
  static void error(const std::string& message);
  static void debug(const std::string& message);

  // A printf format with C arguments.
  static void infoFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void errorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// Implements FoundationLoggerProtocol on KLogger::getInstance().
class KPlatformLogger : public FoundationLoggerProtocol {
 public:
  // Creates a KPlatformLogger and hands it to KRFoundationLogger::initialize.
  static void initializeEventLogger();

  void debug(const char* format, va_list args) override;
  void info(const char* format, va_list args) override;
  void error(const char* format, va_list args) override;
};
