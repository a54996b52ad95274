/*
 * Converts between calendar fields and the day-count scale, and derives weekdays from it. Encoding
 * checks the fields first and then counts days or milliseconds. Decoding clamps and rounds the
 * value to whole milliseconds, then splits off the day with a floor division so that moments
 * before day 0 come out right.
 */
#include "platform/os/DateTime.h"

#include <cmath>

namespace {

// Days from 1 January 1970 in the proleptic Gregorian calendar (after H. Hinnant's
// "chrono-compatible low-level date algorithms").
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, so a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before the division: day 1460, a 29 February, gives 1459 / 365 = 3,
  // where 1460 / 365 would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
}

constexpr int64_t kUnixDay = 25569;  // 1 January 1970 as a day count

// The moment as whole milliseconds from day 0, clamped to the valid dates.
int64_t ToMSecs(TDateTime value) {
  // The negated test is also true for NaN, which becomes day 0.
  if (!(value >= kMinDateTime)) value = std::isnan(value) ? 0.0 : kMinDateTime;
  if (value > kMaxDateTime) value = kMaxDateTime;
  const int64_t ms = std::llround(value * kMSecsPerDay);
  const int64_t max = std::llround(kMaxDateTime * kMSecsPerDay);
  return ms > max ? max : ms;
}

// Rounds down where C++ division rounds toward zero: -0.25 days is -21600000 ms, which gives day
// -1 and leaves 64800000 ms, or 18:00.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

bool IsLeapYear(int32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int32_t DaysInMonth(int32_t year, int32_t month) {
  static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year));
}

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& result) {
  // A bad month needs no test of its own: DaysInMonth returns 0 for it, so no day passes.
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
  result = static_cast<TDateTime>(DaysFromCivil(year, month, day) + kUnixDay);
  return true;
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  // At most 86399999, so it fits in 32 bits.
  const int32_t ms = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  result = static_cast<TDateTime>(ms) / kMSecsPerDay;
  return true;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  const int64_t ms = ToMSecs(value);
  const int64_t days = FloorDiv(ms, kMSecsPerDay);
  int64_t rest = ms - days * kMSecsPerDay;
  TDateTimeParts p{};
  CivilFromDays(days - kUnixDay, p.Year, p.Month, p.Day);
  p.MSec = static_cast<int32_t>(rest % 1000);
  rest /= 1000;
  p.Second = static_cast<int32_t>(rest % 60);
  rest /= 60;
  p.Minute = static_cast<int32_t>(rest % 60);
  p.Hour = static_cast<int32_t>(rest / 60);
  return p;
}

int32_t DayOfWeek(TDateTime value) {
  // Day 0 was a Saturday.
  const int64_t days = FloorDiv(ToMSecs(value), kMSecsPerDay);
  // Day 0 gives 6 + 1 = 7. The added 7 lifts negative remainders: day -7 gives -1, then 6, then 7
  // again.
  return static_cast<int32_t>(((days + 6) % 7 + 7) % 7 + 1);
}
