// Local-offset behaviour in two known zones. CTest starts this program with TZ set (see the
// CMakeLists): once at UTC+01:00 without daylight saving, once in Central European time.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>

#include "net/transport/InternetDate.h"
#include "platform/os/Text.h"

namespace {

constexpr TDateTime kHour = 1.0 / 24;

TDateTime At(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
  return date + time;
}

std::array<int32_t, 6> Parts(TDateTime d) {
  const TDateTimeParts p = DecodeDateTime(d);
  return {p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second};
}

void RequireZone(const char* zone) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::string(tz) != zone) GTEST_FAIL() << "run with TZ=" << zone;
}

class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override { RequireZone("<+01>-1"); }
};

TEST_F(FixedZone, OffsetIsOneHour) {
  EXPECT_DOUBLE_EQ(LocalUtcOffset(), kHour);
  EXPECT_DOUBLE_EQ(LocalToUtc(At(2021, 6, 9, 11, 18, 14)), At(2021, 6, 9, 10, 18, 14));
}

TEST_F(FixedZone, HttpDateToLocal) {
  struct Case {
    const char16_t* text;
    TDateTime local;
  } cases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 9, 49, 37)},
      {u"Sunday, 06-Nov-94 08:49:37 GMT", At(1994, 11, 6, 9, 49, 37)},
      {u"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 9, 49, 37)},
      {u"Sun,06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 9, 49, 37)},
      {u"Nov 6 1994 08:49:37 GMT", At(1994, 11, 6, 9, 49, 37)},
      {u"Sun, 06 Nov 1994 08:49:37 +0200", At(1994, 11, 6, 7, 49, 37)},
      {u"Sun, 06 Nov 1994 08:49:37 -0530", At(1994, 11, 6, 15, 19, 37)},
      {u"Wed, 09-Jun-21 10:18:14 GMT", At(2021, 6, 9, 11, 18, 14)},
      {u"Wed, 09-Jun-79 10:18:14 GMT", At(2079, 6, 9, 11, 18, 14)},
      {u"Wed, 09-Jun-80 10:18:14 GMT", At(1980, 6, 9, 11, 18, 14)},
      {u"Sun, 06 Nov 1994 12:30:00 AM GMT", At(1994, 11, 6, 1, 30, 0)},
      {u"Sun, 06 Nov 1994 01:00:00 PM +0500", At(1994, 11, 6, 14, 0, 0)},
      {u"Sun, 31 Feb 2021 10:00:00 GMT", kHour},
      {u"Sun, 06 Nov 1994 25:00:00 GMT", kHour},
      {u"garbage", kHour},
      {u"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parts(HttpDateToLocal(c.text)), Parts(c.local)) << TextToUtf8(c.text);
  }
  EXPECT_DOUBLE_EQ(HttpDateToLocal(u"Sun, 31 Feb 2021 10:00:00 GMT"), kHour);
  EXPECT_EQ(HttpDateToLocal(u""), 0);
}

TEST_F(FixedZone, LocalToHttpDate) {
  EXPECT_EQ(LocalToHttpDate(At(1994, 11, 6, 9, 49, 37)), u"Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(LocalToHttpDate(At(2001, 1, 1, 0, 30, 0)), u"Sun, 31 Dec 2000 23:30:00 GMT");
}

// Central European time: +1 hour, +2 from the last Sunday of March to the last Sunday of
// October, switching at 01:00 UTC.
class DaylightZone : public ::testing::Test {
 protected:
  void SetUp() override { RequireZone("CET-1CEST,M3.5.0,M10.5.0/3"); }
};

TDateTime LastSundayAt1Utc(int32_t year, int32_t month) {
  TDateTime d = At(year, month, DaysInMonth(year, month), 1, 0, 0);
  while (DayOfWeek(d) != 1) d -= 1;
  return d;
}

TEST_F(DaylightZone, OffsetIsTheOneInEffectNow) {
  const TDateTime utcNow = double(std::time(nullptr)) / 86400 + 25569;
  const int32_t year = DecodeDateTime(utcNow).Year;
  const bool summer = utcNow >= LastSundayAt1Utc(year, 3) && utcNow < LastSundayAt1Utc(year, 10);
  EXPECT_DOUBLE_EQ(LocalUtcOffset(), summer ? 2 * kHour : kHour);
}

TEST_F(DaylightZone, OneOffsetForEveryDate) {
  // Winter and summer dates shift alike: by the offset of the moment of the call.
  const TDateTime offset = LocalUtcOffset();
  EXPECT_DOUBLE_EQ(HttpDateToLocal(u"Tue, 15 Jan 2030 12:00:00 GMT"),
                   At(2030, 1, 15, 12, 0, 0) + offset);
  EXPECT_DOUBLE_EQ(HttpDateToLocal(u"Mon, 15 Jul 2030 12:00:00 GMT"),
                   At(2030, 7, 15, 12, 0, 0) + offset);
  EXPECT_EQ(LocalToHttpDate(At(2030, 7, 15, 12, 0, 0) + offset), u"Mon, 15 Jul 2030 12:00:00 GMT");
}

}  // namespace
