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

// Zones whose daylight saving is not "one hour ahead": Ireland's winter is
// its daylight-saving period with a negative shift, Lord Howe Island moves by
// half an hour. The offset shown is the one in force at the record's instant,
// whatever the zone's rules call standard.
TEST(TimeUtils, OffsetIsTheOneInForceAtTheInstant) {
  const auto at = [](int year, int month, int day) {
    return Poco::DateTime(year, month, day, 12, 0, 0).timestamp().epochMicroseconds();
  };
  struct Case {
    const char* tz;
    int64_t us;
    const char* expected;
  } const table[] = {
      {"Europe/Dublin", at(2024, 12, 15), "2024-12-15 12:00:00.000000(+0000)"},
      {"Europe/Dublin", at(2024, 7, 15), "2024-07-15 12:00:00.000000(+0100)"},
      {"Australia/Lord_Howe", at(2024, 12, 15), "2024-12-15 12:00:00.000000(+1100)"},
      {"Australia/Lord_Howe", at(2024, 7, 15), "2024-07-15 12:00:00.000000(+1030)"},
      {"America/St_Johns", at(2024, 1, 15), "2024-01-15 12:00:00.000000(-0330)"},
      {"America/St_Johns", at(2024, 7, 15), "2024-07-15 12:00:00.000000(-0230)"},
  };
  for (const auto& c : table) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(KRUtils::TimeUtils::timeStampToUTCString(c.us, true), c.expected) << c.tz;
  }
  // One zone, instants on both sides of a change: each gets its own offset.
  ScopedTimeZone zone("Europe/Dublin");
  EXPECT_EQ(KRUtils::TimeUtils::timeStampToUTCString(at(2024, 7, 15), true),
            "2024-07-15 12:00:00.000000(+0100)");
  EXPECT_EQ(KRUtils::TimeUtils::timeStampToUTCString(at(2024, 12, 15), true),
            "2024-12-15 12:00:00.000000(+0000)");
}

}  // namespace
