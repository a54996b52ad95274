#pragma once
// Reading the date texts that servers send (cookie expiry) and writing HTTP dates
// (If-Modified-Since). Date-times are day counts in local time unless said otherwise.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/DateTime.h"
#include "platform/os/TimeZone.h"

// "JAN".."DEC" -> 1..12 and "SUN".."SAT" -> 1..7, ASCII case ignored; 0 for anything else,
// including longer names such as "June".
int32_t MonthFromName(std::u16string_view name);
int32_t DayFromName(std::u16string_view name);

// Reads the date and time at the start of V in any of the usual orders (RFC 1123, RFC 850,
// asctime, month first) and leaves the rest of V, normally the zone, for the caller.
// An unreadable or invalid date or time gives 0.
TDateTime ParseInternetDate(std::u16string& V);

// "+0200" gives 2 hours, "-0530" minus 5 h 30 min; names such as "GMT" and anything invalid 0.
TDateTime ParseZoneOffset(std::u16string_view zone);

// The bias in minutes (UTC = local + bias) that a zone report stands for.
int32_t ZoneBias(const TZoneInfo& zone);
// The span from UTC to local time for a bias: positive east of UTC.
TDateTime BiasToOffset(int32_t biasMinutes);

// The offset of local time from UTC now; used for every date, whatever the date.
TDateTime LocalUtcOffset();
TDateTime LocalToUtc(TDateTime local);

// An HTTP date text as a local date-time. A numeric zone shifts it; a zone name counts as UTC.
// The empty text gives 0; an unreadable one gives the local offset (a moment near day 0).
TDateTime HttpDateToLocal(std::u16string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC date-time.
std::u16string FormatHttpDate(TDateTime utc);
std::u16string LocalToHttpDate(TDateTime local);
