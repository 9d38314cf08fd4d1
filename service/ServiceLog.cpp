#include "ServiceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "logging/KRFoundationLogger.h"

namespace korv::service {

namespace {

std::atomic<bool> gVerbose{false};

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DBG";
    case LogLevel::Info:
      return "INF";
    case LogLevel::Warning:
      return "WAR";
    case LogLevel::Error:
      return "ERR";
  }
  return "INF";
}

// The sd-daemon(3) prefix of a level.
const char* priorityPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "<7>";
    case LogLevel::Info:
      return "<6>";
    case LogLevel::Warning:
      return "<4>";
    case LogLevel::Error:
      return "<3>";
  }
  return "<6>";
}

bool journalPrefixes() {
  // Checked once: descriptor 2 does not change under a running service.
  static const bool prefixed = ServiceLog::stderrIsJournal(std::getenv("JOURNAL_STREAM"));
  return prefixed;
}

// Hands the XPC stand-in's printf-style lines to ServiceLog.
class BridgeLogger final : public FoundationLoggerProtocol {
 public:
  void debug(const char* format, va_list args) override { forward(LogLevel::Debug, format, args); }
  void info(const char* format, va_list args) override { forward(LogLevel::Info, format, args); }
  void error(const char* format, va_list args) override { forward(LogLevel::Error, format, args); }

 private:
  static void forward(LogLevel level, const char* format, va_list args) {
    // 4096 bytes: the longest line the host's logger writes too; longer
    // diagnostics are cut, never split.
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    ServiceLog::write(level, buffer);
  }
};

}  // namespace

void ServiceLog::write(LogLevel level, std::string_view message) {
  if (level == LogLevel::Debug && !gVerbose.load(std::memory_order_relaxed)) return;
  std::string line = fmt::format("{}LUMOServiceController[{}] {} ", linePrefix(level), ::getpid(),
                                 levelName(level));
  // One record per line: descriptions of host requests span several lines
  // and carry host-chosen text, which must not pass for records of its own.
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  // stderr may be a closed pipe (the test that started us went away); a
  // failed diagnostic write must never stop the service.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

const char* ServiceLog::linePrefix(LogLevel level) {
  return journalPrefixes() ? priorityPrefix(level) : "";
}

bool ServiceLog::stderrIsJournal(const char* journalStream) {
  // A variable inherited from a unit by a child whose standard error went
  // elsewhere must not make it prefix: the stream must be descriptor 2.
  if (journalStream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

void ServiceLog::setVerbose(bool verbose) {
  gVerbose.store(verbose);
}

void ServiceLog::installBridge() {
  KRFoundationLogger::setLoggerObject(std::make_shared<BridgeLogger>());
}

}  // namespace korv::service
