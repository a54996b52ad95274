#include <sys/time.h>
#include <time.h>

#include "platform/os/DateTime.h"
#include "platform/os/TimeZone.h"

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateTime date = 0, time = 0;
  TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date);
  TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec < 60 ? local.tm_sec : 59,
                static_cast<int32_t>(ts.tv_nsec / 1000000), time);
  return date + time;
}

// The C library knows only the offset in effect; that is all the callers need. TZ sets it.
TZoneInfo LocalZoneInfo() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return {TZoneState::Error, 0, 0, 0};
  return {TZoneState::NoRules, static_cast<int32_t>(-local.tm_gmtoff / 60), 0, 0};
}
