// A FoundationLoggerProtocol that keeps the platform-side log lines of a
// test as "ERR <message>", "INF <message>", "DBG <message>". Header-only:
// include it from tests that link korv_logging.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/KRFoundationLogger.h"

namespace korv::test {

class FoundationLogCapture : public FoundationLoggerProtocol {
 public:
  // Installs a fresh capture as the logger object.
  static std::shared_ptr<FoundationLogCapture> install() {
    auto capture = std::make_shared<FoundationLogCapture>();
    KRFoundationLogger::setLoggerObject(capture);
    return capture;
  }

  void debug(const char* format, va_list args) override { add("DBG ", format, args); }
  void info(const char* format, va_list args) override { add("INF ", format, args); }
  void error(const char* format, va_list args) override { add("ERR ", format, args); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(const char* level, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    std::lock_guard lock(mutex_);
    lines_.push_back(level + text);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace korv::test
