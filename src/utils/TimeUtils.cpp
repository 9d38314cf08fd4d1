#include "utils/TimeUtils.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include "utils/LoggingHooks.h"

namespace KRUtils::TimeUtils {

namespace {

// A failure report goes through the logging hooks, and the record it makes
// needs a time stamp of its own. If the zone keeps failing, that inner call
// fails again; this per-thread depth keeps it from reporting (and recursing)
// a second time, so it just prints the blank zone.
thread_local int tReportDepth = 0;

template <class... Args>
void reportOnce(int32_t severity, const char* format, const Args&... args) {
  if (tReportDepth > 0) return;
  ++tReportDepth;
  KRUtils::Logging::log(severity, format, args...);
  --tReportDepth;
}

// The local zone's offset from UTC at the instant `seconds` (since the
// epoch), as the C library's zone rules give it (tm_gmtoff): daylight saving
// of any size and sign included. Read again at most once per second of
// instants per thread: tzset() re-reads the zone (a stat of /etc/localtime
// when TZ is unset), which costs more than the rest of a log record, and
// the offset only changes when daylight saving starts or ends, or when the
// zone itself is changed, which is seen within a second. A change of TZ in
// the process's own environment is seen at once.
struct ZoneCache {
  int64_t second = INT64_MIN;
  bool tzSet = false;
  std::string tz;
  long offset = 0;
};
thread_local ZoneCache tZoneCache;

long zoneOffset(int64_t seconds) {
  ZoneCache& cache = tZoneCache;
  const char* tz = std::getenv("TZ");
  if (cache.second == seconds && cache.tzSet == (tz != nullptr) && (!tz || cache.tz == tz)) {
    return cache.offset;
  }
  const std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  {
    // The C library guards its zone state with a lock of its own, which
    // thread checkers cannot see; this one makes the serialisation visible
    // and costs nothing measurable at once a second per thread.
    static std::mutex zoneMutex;
    std::lock_guard lock(zoneMutex);
    ::tzset();
    if (::localtime_r(&instant, &local) == nullptr) {
      throw std::runtime_error("localtime_r failed");  // nothing is cached then
    }
  }
  cache.second = seconds;
  cache.tzSet = tz != nullptr;
  cache.tz = tz ? tz : "";
  cache.offset = local.tm_gmtoff;
  return cache.offset;
}

// The last text this thread formatted, per format. Records of one second
// differ only in their six fraction digits, so within a second the text is
// reused and only those digits are rewritten; POCO formats once a second.
struct StampCache {
  int64_t second = -1;
  const std::string* format = nullptr;
  int offset = 0;
  std::string text;
  size_t fractionAt = 0;  // index of the first fraction digit
};
thread_local StampCache tStampCache[2];  // [withZone]

constexpr int64_t kMicrosPerSecond = 1000000;

std::string formatCached(StampCache& cache, int64_t us, const std::string& format, int offset) {
  const int64_t second = us / kMicrosPerSecond;
  if (us < 0 || cache.second != second || cache.format != &format || cache.offset != offset) {
    const Poco::DateTime utc{Poco::Timestamp(us)};
    std::string text = Poco::DateTimeFormatter::format(utc, format, offset);
    const size_t dot = text.find('.');
    // Only texts with a dot and six digits after it can be patched.
    if (us < 0 || dot == std::string::npos || dot + 7 > text.size()) return text;
    cache.second = second;
    cache.format = &format;
    cache.offset = offset;
    cache.text = std::move(text);
    cache.fractionAt = dot + 1;
    return cache.text;
  }
  std::string text = cache.text;
  int64_t fraction = us % kMicrosPerSecond;
  for (size_t i = 6; i-- > 0;) {
    text[cache.fractionAt + i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return text;
}

}  // namespace

long zoneOffsetAt(int64_t seconds) {
  return zoneOffset(seconds);
}

std::string timeStampToUTCString(int64_t us, bool withZone) {
  // Built once: the formatter takes std::string formats, and these are too
  // long for the small-string buffer.
  static const std::string kFileFormat = "%Y-%m-%d-%H-%M-%s";
  static const std::string kZoneFormat = "%Y-%m-%d %H:%M:%s(%Z)";
  static const std::string kNoZoneFormat = "%Y-%m-%d %H:%M:%s(     )";
  try {
    if (!withZone) return formatCached(tStampCache[0], us, kFileFormat, 0);

    long offset = 0;
    bool haveOffset = false;
    try {
      // Floor division: an instant before the epoch belongs to the second
      // that started before it.
      const int64_t second = us >= 0 ? us / kMicrosPerSecond : -((-us - 1) / kMicrosPerSecond) - 1;
      offset = zoneOffset(second);
      haveOffset = true;
    } catch (...) {
      reportOnce(KRUtils::Logging::kError, "%s TimeZone::tzd exception ", "timeStampToUTCString");
    }
    if (haveOffset && offset >= -kMaxZoneOffsetSeconds && offset <= kMaxZoneOffsetSeconds) {
      return formatCached(tStampCache[1], us, kZoneFormat, static_cast<int>(offset));
    }
    return formatCached(tStampCache[1], us, kNoZoneFormat, 0);
  } catch (const std::exception& e) {
    reportOnce(KRUtils::Logging::kWarning,
               "KRUtils::TimeUtils::timeStampToUTCString: Error Occurred: %s", e.what());
  } catch (...) {
    reportOnce(KRUtils::Logging::kWarning,
               "KRUtils::TimeUtils::timeStampToUTCString: Error Occurred: %s", "unknown exception");
  }
  return "...";
}

}  // namespace KRUtils::TimeUtils
