// Diagnostics of the monitoring service: one line per message on standard
// error ("LUMOServiceController[pid] LEVEL message"), which systemd's journal
// picks up when the service runs as a unit. The platform-side classes (the
// XPC stand-in) log through KRFoundationLogger; installBridge() points that
// bridge at the same stream so their lines land beside ours.
//
// When standard error is the journal's stream (JOURNAL_STREAM names the
// device and inode of descriptor 2, as systemd sets it for a unit), each line
// starts with its sd-daemon priority, which journald turns into the entry's
// PRIORITY: "<3>" ERR, "<4>" WAR, "<6>" INF, "<7>" DBG. Anywhere else (a
// terminal, a file, a pipe) the lines are plain.
//
// Thread safety: any thread may log at any time; each line is written with
// one write(2) so lines from different threads never interleave. The journal
// check is made once, on the first line.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace korv::service {

enum class LogLevel { Debug, Info, Warning, Error };

class ServiceLog {
 public:
  static void write(LogLevel level, std::string_view message);

  template <typename... Args>
  static void info(fmt::format_string<Args...> f, Args&&... args) {
    write(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static void warning(fmt::format_string<Args...> f, Args&&... args) {
    write(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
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
  // The priority prefix of a line at `level` ("<3>"...), or "" when
  // standard error is not the journal stream: for the few lines written
  // before or beside this log (the command-line error).
  static const char* linePrefix(LogLevel level);
  // Whether standard error is the journal stream that `journalStream` (the
  // value of JOURNAL_STREAM, "<device>:<inode>") names.
  static bool stderrIsJournal(const char* journalStream);
  // Routes KRFoundationLogger (used by the XPC stand-in) to this log.
  static void installBridge();
};

}  // namespace korv::service
