// KLogger: the record writer, the line writer, the standard-error fallback,
// per-thread identity and printLengthyLog.
//
// One record, start to end (any thread):
//
//   logMessageV ── level > threshold? ──> dropped
//        │
//        ├─ prefix + message into one 4096-byte stack buffer, newline added
//        ├─ fileMutex ─> line writer (the line lock) ─> file
//        ├─ short write, or echo on ─> fallbackMutex ─> stderr
//        │                    (or, after 101 short writes, with no lock
//        │                     held: destroy + init)
//        └─ mirror on ─> system log (no lock)
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "logging/KLogger.h"
#include "logging/KLoggerDiagnostics.h"
#include "platform/clock/Clock.h"
#include "platform/oslog/OSLog.h"
#include "utils/TimeUtils.h"

using korv::logging::bareLine;
using korv::logging::exceptionText;
using korv::logging::loggingError;

namespace {

// Short writes over the whole run, across all loggers of the process; only
// the re-initialisation resets it. Atomic because two logger instances (the
// process-wide one and a test's) have two fallback locks.
std::atomic<int32_t> gWriteFailureCount{0};

// Linux allows thread names of 15 bytes plus the terminator, so
// "pthread id 123456" keeps its first 15 bytes ("pthread id 1234").
constexpr size_t kThreadNameBytes = 16;

// What a thread prints in every record, made on its first record and kept
// until the thread ends, so a record costs no pid/tid system call or
// formatting.
struct ThreadLogIdentity {
  bool ready = false;
  char threadLogId[32] = {};  // "pid:tid"; two decimal pid_t fit easily
  std::string tag;            // set by setThreadLogTag, printed as "[tag] "
};

thread_local ThreadLogIdentity tIdentity;

ThreadLogIdentity& threadIdentity() {
  ThreadLogIdentity& id = tIdentity;
  if (!id.ready) {
    // gettid() is the Linux counterpart of pthread_threadid_np: a number
    // unique among the system's live threads, also shown by ps and top.
    const pid_t tid = ::gettid();
    auto end =
        fmt::format_to_n(id.threadLogId, sizeof(id.threadLogId) - 1, "{}:{}", ::getpid(), tid);
    *end.out = '\0';
    char name[kThreadNameBytes];
    std::snprintf(name, sizeof(name), "pthread id %d", static_cast<int>(tid));
    ::pthread_setname_np(::pthread_self(), name);
    id.ready = true;
  }
  return id;
}

const char* levelTag(LogLevel level) {
  switch (level) {
    case kLogLevelError:
      return "ERR";
    case kLogLevelWarning:
      return "WAR";
    case kLogLevelInfo:
      return "INF";
    default:
      return "DBG";
  }
}

// The system-log entry of a record: the level its tag names, so that the
// syslog priority is the record's (levels above DBG print DBG).
korv::oslog::EntryType entryTypeFor(LogLevel level) {
  if (level == kLogLevelError) return korv::oslog::EntryType::Error;
  if (level == kLogLevelWarning) return korv::oslog::EntryType::Warning;
  if (level == kLogLevelInfo) return korv::oslog::EntryType::Info;
  return korv::oslog::EntryType::Debug;
}

}  // namespace

int32_t KLogger::writeFailureCount() {
  return gWriteFailureCount.load();
}
void KLogger::resetWriteFailureCount() {
  gWriteFailureCount.store(0);
}

void KLogger::setThreadLogTag(const std::string& tag) {
  tIdentity.tag = tag;
}

void KLogger::logMessage(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logMessageV(level, format, args);
  va_end(args);
}

void KLogger::logMessageV(LogLevel level, const char* format, va_list args) {
  if (level > threshold_.load(std::memory_order_relaxed)) return;

  char record[kMaxRecordLength];
  size_t prefixLength = 0;
  int printed = 0;
  int printErrno = 0;
  try {
    const std::string timeStamp =
        KRUtils::TimeUtils::timeStampToUTCString(clock().wallNow().epochMicroseconds(), true);
    const ThreadLogIdentity& id = threadIdentity();
    const int prefixResult =
        id.tag.empty()
            ? std::snprintf(record, sizeof(record), "%.33s[%.16s] %.3s ", timeStamp.c_str(),
                            id.threadLogId, levelTag(level))
            : std::snprintf(record, sizeof(record), "%.33s[%.16s] %.3s [%.8s] ", timeStamp.c_str(),
                            id.threadLogId, levelTag(level), id.tag.c_str());
    prefixLength = prefixResult > 0 ? std::strlen(record) : 0;

    if (prefixLength > 0 && prefixLength < kMaxRecordLength) {
      errno = 0;
      printed =
          std::vsnprintf(record + prefixLength, kMaxRecordLength - prefixLength, format, args);
      printErrno = errno;
    }
    // A negative result (an encoding error) leaves the buffer undefined, so
    // it is treated like an empty message.
    if (prefixLength == 0 || prefixLength >= kMaxRecordLength || printed <= 0) {
      std::fprintf(stderr,
                   "Could not log message (formatting failed): prefix_len=%zu, "
                   "vsnprintf_result=%d, errno=%d\n",
                   prefixLength, printed, printErrno);
      std::fflush(stderr);
      return;
    }

    // vsnprintf leaves at most 4095 characters, so the newline always fits;
    // it may take the terminator's place, which is why the length is kept.
    size_t length = std::strlen(record);
    if (record[length - 1] != '\n') record[length++] = '\n';

    emitRecord(level, record, length, prefixLength);
  } catch (const std::runtime_error& e) {
    loggingError("Runtime error: " + std::string(e.what()));
  } catch (const std::exception& e) {
    loggingError("Exception occurred: " + exceptionText(e));
  } catch (...) {
    bareLine("Unable to infer error");
  }
}

// One formatted record (its prefix `prefixLength` bytes, a newline last) to
// the log file, to standard error when it falls back or echoes, and, when
// mirrored, its message without the prefix to the system log.
void KLogger::emitRecord(LogLevel level, char* record, size_t length, size_t prefixLength) {
  size_t written = 0;
  if (initialised_.load()) {
    korv::foundation::MutexLock lock(fileMutex_);
    if (file_ != nullptr) written = writeRecordLines(record, length);
  }

  const bool shortWrite = written < length;
  if ((shortWrite && stderrOnWriteFailure_) || (consoleEcho_.load() && stderrEchoAllowed_)) {
    stderrFallback(record, length, shortWrite);
  }

  if (mirrorToSystemLog.load()) {
    record[length - 1] = '\0';
    korv::oslog::write(entryTypeFor(level), record + prefixLength);
  }
}

size_t KLogger::writeRecordLines(const char* record, size_t length) {
  // Created on first use; serialises the stream across loggers that might
  // share a file descriptor after a redirection. Taken under fileMutex_;
  // nothing below takes another lock or logs through a logger.
  static std::mutex lineMutex;
  std::lock_guard lock(lineMutex);

  size_t total = 0;
  while (total < length) {
    const char* start = record + total;
    const size_t remaining = length - total;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', remaining));
    const size_t chunk = newline ? static_cast<size_t>(newline - start) + 1 : remaining;

    errno = 0;
    size_t done = std::fwrite(start, 1, chunk, file_);
    int err = errno;
    // The stream is fully buffered, so a full disk shows in the flush, not
    // in fwrite. A failed flush drops the buffered bytes, so they count as
    // not written: the record then reaches standard error instead of
    // vanishing.
    if (done == chunk && newline != nullptr && std::fflush(file_) != 0) {
      err = errno;
      done = 0;
    }
    total += done;
    if (done < chunk) {
      loggingError(fmt::format("{} write: {} {}", currentLogFileName_, err, std::strerror(err)));
      break;
    }
  }
  return total;
}

void KLogger::stderrFallback(const char* record, size_t length, bool shortWrite) {
  SavedSettings saved;
  {
    korv::foundation::MutexLock lock(fallbackMutex_);
    // While a re-initialisation runs (its own init logs too), records go to
    // standard error and count as before; a second one waits for the next
    // 101 short writes.
    if (reinitialising_ || gWriteFailureCount.load() < kMaxWriteFailures) {
      std::fwrite(record, 1, length, stderr);
      if (shortWrite) gWriteFailureCount.fetch_add(1);
      return;
    }
    gWriteFailureCount.store(0);
    if (!hasSavedSettings_) {
      // No init ever ran (no log directory): there is nothing to
      // re-initialise from, and an init with empty settings would put a file
      // at the file-system root. The record goes to standard error as before.
      std::fwrite(record, 1, length, stderr);
      return;
    }
    saved = saved_;
    reinitialising_ = true;
  }
  // Without the lock: init saves its settings under it and logs its zone
  // line, which may come back here.
  reinitialiseAfterWriteFailures(saved);
  korv::foundation::MutexLock lock(fallbackMutex_);
  reinitialising_ = false;
}

void KLogger::reinitialiseAfterWriteFailures(const SavedSettings& saved) {
  bool keepStdStreams = true;
  {
    korv::foundation::MutexLock lock(fallbackMutex_);
    keepStdStreams = firstInitKeepStdStreams_;
  }
  // init turns the echo off; the echo is the host's setting, not the file's.
  const bool echo = consoleEcho_.load();
  const std::string abandoned = currentLogFileName();
  destroy();
  // keepStdStreams as the first init had it: the host's first init keeps
  // standard output for the browser's frames, and so does this one.
  init(saved.prefix, saved.directory, saved.extraName, keepStdStreams);
  consoleEcho_.store(echo);
  // On a full disk every re-initialisation opens a new file that stays
  // empty. An empty file left behind holds no record, so it goes: however
  // long the disk stays full, at most one empty file (the current one) is
  // left.
  if (!abandoned.empty() && abandoned != currentLogFileName()) {
    const std::string path = saved.directory + "/" + abandoned;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(path.c_str());
    }
  }
  bareLine("Logger went corrupt , reinitializing the logger now !!");
}

void KLogger::printLengthyLog(LogLevel level, const char* text, size_t length, size_t splitLength,
                              std::string* currentFileName) {
  const std::string copy(text != nullptr ? text : "", text != nullptr ? length : 0);
  const size_t size = copy.size();

  auto logChunk = [&](size_t offset, size_t count) {
    logMessage(level, "\n%s", copy.substr(offset, count).c_str());
    if (currentFileName == nullptr || !currentFileName->empty()) return;
    try {
      korv::foundation::MutexLock lock(fileMutex_);
      *currentFileName = currentLogFileName_;
    } catch (const std::exception& e) {
      CMessageContext context;
      context.severity = KRUtils::Logging::kError;
      logMessagePF(context, "printLengthyLog: Error occurred: %s", exceptionText(e));
    } catch (...) {
      CMessageContext context;
      context.severity = KRUtils::Logging::kError;
      logMessagePF(context, "printLengthyLog: Unknown error");
    }
  };

  // A split length of 0 would never advance; it means "do not split".
  if (splitLength >= size || splitLength == 0) {
    logChunk(0, size);
    return;
  }
  if (static_cast<uint32_t>(level) > static_cast<uint32_t>(kLogLevelDebug)) {
    CMessageContext context;
    context.severity = KRUtils::Logging::kWarning;
    logMessagePF(context, "printLengthyLog: unknown log mode!");
    return;
  }
  size_t offset = 0;
  while (offset < size - splitLength) {
    logChunk(offset, splitLength);
    offset += splitLength;
  }
  logChunk(offset, size - offset);
}
