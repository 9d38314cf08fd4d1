// Diagnostics of the monitoring service: one line per message on standard
// error ("LUMOServiceController[pid] LEVEL message"), which systemd's journal
// picks up when the service runs as a unit. The platform-side classes (the
// XPC stand-in) log through KRFoundationLogger; installBridge() points that
// bridge at the same stream so their lines land beside ours.
//
// Thread safety: any thread may log at any time; each line is written with
// one write(2) so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace korv::service {

enum class LogLevel { Debug, Info, Error };

class ServiceLog {
 public:
  static void write(LogLevel level, std::string_view message);

  template <typename... Args>
  static void info(fmt::format_string<Args...> f, Args&&... args) {
    write(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static void error(fmt::format_string<Args...> f, Args&&... args) {
    write(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static void debug(fmt::format_string<Args...> f, Args&&... args) {
    write(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
  }

  // Debug lines are dropped unless enabled (--verbose).
  static void setVerbose(bool verbose);
  // Routes KRFoundationLogger (used by the XPC stand-in) to this log.
  static void installBridge();
};

}  // namespace korv::service
