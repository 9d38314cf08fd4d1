#include "utils/TimeUtils.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>
#include <Poco/Timezone.h>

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

}  // namespace

std::string timeStampToUTCString(int64_t us, bool withZone) {
  // Built once: the formatter takes std::string formats, and these are too
  // long for the small-string buffer.
  static const std::string kFileFormat = "%Y-%m-%d-%H-%M-%s";
  static const std::string kZoneFormat = "%Y-%m-%d %H:%M:%s(%Z)";
  static const std::string kNoZoneFormat = "%Y-%m-%d %H:%M:%s(     )";
  try {
    const Poco::DateTime utc{Poco::Timestamp(us)};
    if (!withZone) return Poco::DateTimeFormatter::format(utc, kFileFormat);

    int offset = 0;
    bool haveOffset = false;
    try {
      offset = Poco::Timezone::tzd();
      haveOffset = true;
    } catch (...) {
      reportOnce(KRUtils::Logging::kError, "%s TimeZone::tzd exception ", "timeStampToUTCString");
    }
    if (haveOffset && offset >= -kMaxZoneOffsetSeconds && offset <= kMaxZoneOffsetSeconds) {
      return Poco::DateTimeFormatter::format(utc, kZoneFormat, offset);
    }
    return Poco::DateTimeFormatter::format(utc, kNoZoneFormat);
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
