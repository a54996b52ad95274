/*
 * Pins down a date value in which whole days count from 1899-12-30 as zero, the fraction is the
 * time of day, and years run from 1 to 9999. Encoding is checked against known values and rejected
 * input. Decoding is then checked against values that the encoders build, so a failure there can
 * also start in encoding. Values that no calendar date yields, such as NaN and infinities, have a
 * test of their own.
 */
#include "platform/os/DateTime.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

TDateTime Date(int32_t y, int32_t m, int32_t d) {
  // A failed encode leaves NaN, which equals nothing, so a caller's comparison fails too.
  TDateTime r = std::nan("");
  EXPECT_TRUE(TryEncodeDate(y, m, d, r)) << y << "-" << m << "-" << d;
  return r;
}

TEST(DateTime, KnownDayCounts) {
  struct Case {
    int32_t y, m, d;
    TDateTime days;
    int32_t dayOfWeek;
  } cases[] = {
      {1899, 12, 30, 0, 7},   {1900, 1, 1, 2, 2},         {1994, 11, 6, 34644, 1},
      {2000, 1, 1, 36526, 7}, {2001, 1, 1, 36892, 2},     {2021, 6, 9, 44356, 4},
      {1, 1, 1, -693593, 2},  {9999, 12, 31, 2958465, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    // The added 0.75 must not change the weekday. Day -693593 becomes -693592.25, which has to be
    // floored; cutting off the fraction would land on the next day.
    EXPECT_EQ(DayOfWeek(c.days + 0.75), c.dayOfWeek) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_EQ(kMinDateTime, Date(1, 1, 1));
}

TEST(DateTime, ValidDates) {
  struct Case {
    int32_t y, m, d;
    bool valid;
  } cases[] = {
      {2020, 2, 29, true}, {2021, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {2021, 4, 30, true}, {2021, 4, 31, false}, {2021, 12, 31, true}, {2021, 13, 1, false},
      {2021, 0, 1, false}, {2021, 1, 0, false},  {0, 1, 1, false},     {10000, 1, 1, false},
      {-4, 2, 29, false},  {9999, 12, 31, true},
  };
  for (const auto& c : cases) {
    // A rejected date must leave the output untouched, so -1 has to survive the call.
    TDateTime r = -1;
    EXPECT_EQ(TryEncodeDate(c.y, c.m, c.d, r), c.valid) << c.y << "-" << c.m << "-" << c.d;
    if (!c.valid) {
      EXPECT_EQ(r, -1);
    }
  }
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
}

TEST(DateTime, EncodeTime) {
  TDateTime t = -1;
  EXPECT_TRUE(TryEncodeTime(12, 0, 0, 0, t));
  EXPECT_EQ(t, 0.5);
  EXPECT_TRUE(TryEncodeTime(6, 0, 0, 0, t));
  EXPECT_EQ(t, 0.25);
  EXPECT_TRUE(TryEncodeTime(23, 59, 59, 999, t));
  EXPECT_EQ(t, 86399999.0 / kMSecsPerDay);
  for (auto [h, m, s, ms] :
       {std::array{24, 0, 0, 0}, std::array{0, 60, 0, 0}, std::array{0, 0, 60, 0},
        std::array{0, 0, 0, 1000}, std::array{-1, 0, 0, 0}, std::array{0, -1, 0, 0}}) {
    t = -1;
    EXPECT_FALSE(TryEncodeTime(h, m, s, ms, t)) << h << ":" << m << ":" << s << "." << ms;
    EXPECT_EQ(t, -1);
  }
}

TEST(DateTime, DecodeRoundTripsEveryFewDaysOfTheRange) {
  TDateTime time;
  ASSERT_TRUE(TryEncodeTime(13, 14, 15, 16, time));
  for (int32_t y = 1; y <= 9999; y += 7) {
    for (int32_t m = 1; m <= 12; m += 5) {
      for (int32_t d : {1, 15, DaysInMonth(y, m)}) {
        // Most of these dates lie before day zero, where the time is still added to the negative
        // day count.
        const TDateTimeParts p = DecodeDateTime(Date(y, m, d) + time);
        ASSERT_EQ((std::array{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MSec}),
                  (std::array{y, m, d, 13, 14, 15, 16}));
      }
    }
  }
}

TEST(DateTime, LinearBeforeDayZero) {
  // -0.25 is day -1 plus 0.75, so it reads as 18:00 on the day before day zero.
  const TDateTimeParts p = DecodeDateTime(-0.25);
  EXPECT_EQ((std::array{p.Year, p.Month, p.Day, p.Hour}), (std::array{1899, 12, 29, 18}));
  EXPECT_EQ(DayOfWeek(-0.25), 6);
  // A few nanoseconds before midnight round up to the next day.
  const TDateTimeParts q = DecodeDateTime(1.0 - 1e-12);
  EXPECT_EQ((std::array{q.Day, q.Hour, q.Minute, q.Second, q.MSec}), (std::array{31, 0, 0, 0, 0}));
}

TEST(DateTime, DecodeIsTotal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TDateTime value;
    int32_t year, month, day;
  } cases[] = {
      {std::nan(""), 1899, 12, 30}, {inf, 9999, 12, 31}, {-inf, 1, 1, 1},
      {1e300, 9999, 12, 31},        {-1e300, 1, 1, 1},   {kMaxDateTime + 0.9, 9999, 12, 31},
  };
  for (const auto& c : cases) {
    // NaN decodes as day zero, and values beyond either end are clamped to the first or last date.
    const TDateTimeParts p = DecodeDateTime(c.value);
    EXPECT_EQ((std::array{p.Year, p.Month, p.Day}), (std::array{c.year, c.month, c.day}))
        << c.value;
    EXPECT_GE(DayOfWeek(c.value), 1);
    EXPECT_LE(DayOfWeek(c.value), 7);
  }
}

TEST(DateTime, NowIsTheLocalTime) {
  // Local time is UTC shifted by less than a day in any zone.
  const TDateTime utc = double(std::time(nullptr)) / 86400 + 25569;
  EXPECT_LT(std::fabs(Now() - utc), 15.0 / 24);
}

}  // namespace
