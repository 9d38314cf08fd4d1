// Time stamps of log records and log file names.
//
//   timeStampToUTCString(t, false) -> "2024-05-01-10-20-30.123456"
//   timeStampToUTCString(t, true)  -> "2024-05-01 10:20:30.123456(+0200)"
//
// The printed time is always UTC; with the zone, the parentheses show the
// local zone's offset from UTC (daylight saving included), so a reader can
// turn a record back into the user's wall-clock time.
//
// Thread safety: callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace KRUtils::TimeUtils {

// Offsets beyond +/- 14 hours exist in no real zone; such a reading is
// shown as five blanks rather than trusted.
inline constexpr int kMaxZoneOffsetSeconds = 14 * 3600;

// The local zone's offset from UTC in seconds at `seconds` since the Unix
// epoch, daylight saving (of any size and sign) included: the C library's
// tm_gmtoff. Throws std::runtime_error when the zone cannot be read.
long zoneOffsetAt(int64_t seconds);

// `us`: microseconds since the Unix epoch. Never throws: a failure is
// logged through the logging hooks and gives "...".
std::string timeStampToUTCString(int64_t us, bool withZone);

}  // namespace KRUtils::TimeUtils
