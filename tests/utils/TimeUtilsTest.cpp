// Time stamps of records and file names: UTC time, local offset in
// parentheses, with the zone set through TZ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <Poco/DateTime.h>

#include "utils/TimeUtils.h"

namespace {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(TimeUtils, TimeStampToUTCString) {
  // 2024-05-01 10:20:30.123456 UTC
  const int64_t t =
      Poco::DateTime(2024, 5, 1, 10, 20, 30, 123, 456).timestamp().epochMicroseconds();
  struct Case {
    const char* tz;
    bool withZone;
    const char* expected;
  } const table[] = {
      {"Etc/GMT-2", false, "2024-05-01-10-20-30.123456"},
      {"Etc/GMT-2", true, "2024-05-01 10:20:30.123456(+0200)"},  // two hours east
      {"Etc/GMT+5", true, "2024-05-01 10:20:30.123456(-0500)"},
      {"Pacific/Kiritimati", true, "2024-05-01 10:20:30.123456(+1400)"},  // the edge
      {"ABC-15", true, "2024-05-01 10:20:30.123456(     )"},              // beyond 14 hours
      {"UTC", true, "2024-05-01 10:20:30.123456(+0000)"},
  };
  for (const auto& c : table) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(KRUtils::TimeUtils::timeStampToUTCString(t, c.withZone), c.expected) << c.tz;
  }
}

TEST(TimeUtils, FractionKeepsLeadingZerosAndEpochStart) {
  ScopedTimeZone zone("Etc/GMT-2");
  EXPECT_EQ(KRUtils::TimeUtils::timeStampToUTCString(7, true), "1970-01-01 00:00:00.000007(+0200)");
  EXPECT_EQ(KRUtils::TimeUtils::timeStampToUTCString(0, false), "1970-01-01-00-00-00.000000");
}

TEST(TimeUtils, ConsecutiveStampsWithinAndAcrossSeconds) {
  // Records of one second share all but the fraction; the next second and a
  // zone change must show in full.
  ScopedTimeZone zone("Etc/GMT-2");
  const int64_t t = Poco::DateTime(2024, 5, 1, 10, 20, 30, 0, 0).timestamp().epochMicroseconds();
  using KRUtils::TimeUtils::timeStampToUTCString;
  EXPECT_EQ(timeStampToUTCString(t + 999999, true), "2024-05-01 10:20:30.999999(+0200)");
  EXPECT_EQ(timeStampToUTCString(t + 5, true), "2024-05-01 10:20:30.000005(+0200)");
  EXPECT_EQ(timeStampToUTCString(t + 1000000, true), "2024-05-01 10:20:31.000000(+0200)");
  EXPECT_EQ(timeStampToUTCString(t + 1000001, false), "2024-05-01-10-20-31.000001");
  EXPECT_EQ(timeStampToUTCString(t + 1020304, false), "2024-05-01-10-20-31.020304");
  ScopedTimeZone east("Etc/GMT-3");
  EXPECT_EQ(timeStampToUTCString(t + 1000002, true), "2024-05-01 10:20:31.000002(+0300)");
}

}  // namespace
