// The logging hooks: how shared utility code and the relay log without
// knowing the file logger. A log call formats printf-style with {fmt} and
// hands the context and the message to the installed sink. The logger
// library registers the installer of the sink here, so the first log call
// of the process runs it exactly once; logging/LoggingSetup.h lists every
// logging hook of the process and where each is installed.
//
// Thread safety: any thread may log at any time. The hooks are replaced as
// a whole through an atomic shared pointer; the bootstrap runs once under
// its own mutex, and callers arriving meanwhile wait on that mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/printf.h>

// The context record of one log call. Only `severity` is filled by this
// system: 1 to 3 are written as DBG, 4 as INF, 5 as WAR, 6 and 7 as ERR.
struct CMessageContext {
  int32_t severity = 0;
  int32_t facility = 0;
  int32_t line = 0;
  const char* file = nullptr;
  const char* function = nullptr;
};

// Result of the hooks; zero means success.
using SResult = int32_t;

namespace KRUtils::Logging {

using MessageFilter = std::function<SResult(const CMessageContext&)>;
using MessageSink = std::function<SResult(const CMessageContext&, const std::string&)>;

// Severity numbers used at call sites.
inline constexpr int32_t kDebugLow = 1;  // a few maintenance messages
inline constexpr int32_t kDebug = 3;
inline constexpr int32_t kInfo = 4;
inline constexpr int32_t kWarning = 5;
inline constexpr int32_t kError = 6;

// Installs both hooks. Called by the bootstrap.
void installHooks(MessageFilter filter, MessageSink sink);
// Registers the function that installs the hooks on the first log call.
void registerBootstrap(void (*bootstrap)());
// Runs the registered bootstrap exactly once per process. A call made while
// it runs on another thread waits until it has finished. Until a bootstrap
// is registered (static initialisation of the logger library) nothing is
// run, so an early call cannot use up the one run.
void ensureBootstrapped();

// printf-style formatting with {fmt}: each argument prints by its own type,
// so "%d" prints a 64-bit value in full and "%s" takes std::string. A format
// error gives an empty text.
template <class... Args>
std::string formatPrintf(const char* format, const Args&... args) {
  try {
    if constexpr (sizeof...(Args) == 0) {
      return fmt::sprintf(format);
    } else {
      return fmt::sprintf(format, args...);
    }
  } catch (...) {
    return std::string();
  }
}

// A log record holds at most this many bytes, so no byte of an argument
// beyond it can ever be written.
inline constexpr size_t kRecordBytes = 4096;

// A string argument as far as a record can show it; other arguments as they
// are. Formatting a 64 MiB upload for a log line then costs what its first
// 4 KiB cost.
inline std::string_view clipForRecord(const std::string& s) {
  return std::string_view(s.data(), s.size() < kRecordBytes ? s.size() : kRecordBytes);
}
inline std::string_view clipForRecord(std::string_view s) {
  return s.substr(0, kRecordBytes);
}
template <class T>
const T& clipForRecord(const T& arg) {
  return arg;
}

// formatPrintf for a log record: the same text as far as the record
// reaches (string arguments are cut at the record's size first).
template <class... Args>
std::string formatForRecord(const char* format, const Args&... args) {
  return formatPrintf(format, clipForRecord(args)...);
}

// Filter then sink, for an already formatted message; every exception is
// swallowed.
void dispatch(const CMessageContext& context, const std::string& message);

// Makes the message text from `state`; called only when the filter let the
// message pass, so a dropped message costs no formatting.
using MessageMaker = std::string (*)(const void* state);
// The filter runs first; only when it returns zero is `make(state)` called
// and its result handed to the sink. Every exception is swallowed.
void dispatchLazy(const CMessageContext& context, MessageMaker make, const void* state);

// One log call through the hooks: bootstrap, filter, format, sink.
template <class... Args>
void log(int32_t severity, const char* format, const Args&... args) {
  try {
    ensureBootstrapped();
    CMessageContext context;
    context.severity = severity;
    auto make = [&]() { return formatForRecord(format, args...); };
    dispatchLazy(
        context, [](const void* state) { return (*static_cast<const decltype(make)*>(state))(); },
        &make);
  } catch (...) {
  }
}

}  // namespace KRUtils::Logging

// Short forms for call sites: KRLOG_DBG("KRumApp::run:: Started Native App").
#define KRLOG_DBG(...) ::KRUtils::Logging::log(::KRUtils::Logging::kDebug, __VA_ARGS__)
#define KRLOG_INF(...) ::KRUtils::Logging::log(::KRUtils::Logging::kInfo, __VA_ARGS__)
#define KRLOG_WAR(...) ::KRUtils::Logging::log(::KRUtils::Logging::kWarning, __VA_ARGS__)
#define KRLOG_ERR(...) ::KRUtils::Logging::log(::KRUtils::Logging::kError, __VA_ARGS__)
