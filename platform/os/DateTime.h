#pragma once
// Date-times are day counts: the whole part counts days from 30 December 1899 (day 0), the
// fraction is the time of day (0.25 = 06:00). A span of time is a day count too (1 hour =
// 1/24). The scale is linear before day 0 as well: -0.25 is 29 December 1899 18:00.
// Valid dates run from 1 January 1 to 31 December 9999, with Gregorian leap years.
#include <cstdint>

using TDateTime = double;

constexpr int32_t kMSecsPerDay = 86400000;

bool IsLeapYear(int32_t year);
// 0 for a month outside 1 to 12.
int32_t DaysInMonth(int32_t year, int32_t month);

// False, leaving result alone, for an invalid date or time.
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& result);
bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec, TDateTime& result);

struct TDateTimeParts {
  int32_t Year, Month, Day, Hour, Minute, Second, MSec;
};

// Rounds to the millisecond. A value outside the valid dates (or not a number) is taken as
// the nearest valid moment, so every double decodes.
TDateTimeParts DecodeDateTime(TDateTime value);

// 1 = Sunday to 7 = Saturday.
int32_t DayOfWeek(TDateTime value);

constexpr TDateTime kMinDateTime = -693593.0;                              // 1 January 1, 00:00
constexpr TDateTime kMaxDateTime = 2958465.0 + 86399999.0 / kMSecsPerDay;  // 31 December 9999

// The local date and time now.
TDateTime Now();
