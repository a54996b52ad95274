/*
 * Reads the local wall clock and the zone settings through the Win32 API. Now adds a day count and
 * a day fraction; LocalZoneInfo returns the zone state with its biases in minutes.
 */
#include "platform/os/DateTime.h"
#include "platform/os/TimeZone.h"
#include "platform/os/Win.h"

TDateTime Now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  TDateTime date = 0, time = 0;
  TryEncodeDate(st.wYear, st.wMonth, st.wDay, date);
  TryEncodeTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, time);
  return date + time;
}

TZoneInfo LocalZoneInfo() {
  TIME_ZONE_INFORMATION tz{};
  switch (GetTimeZoneInformation(&tz)) {
    // This is a success too: the zone has no daylight saving switch in use.
    case TIME_ZONE_ID_UNKNOWN:
      return {TZoneState::NoRules, tz.Bias, tz.StandardBias, tz.DaylightBias};
    case TIME_ZONE_ID_STANDARD:
      return {TZoneState::Standard, tz.Bias, tz.StandardBias, tz.DaylightBias};
    case TIME_ZONE_ID_DAYLIGHT:
      return {TZoneState::Daylight, tz.Bias, tz.StandardBias, tz.DaylightBias};
    default:
      return {TZoneState::Error, 0, 0, 0};
  }
}
