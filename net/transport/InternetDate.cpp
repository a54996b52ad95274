/*
 * Turns date texts from servers into day-count date-times and writes them back as HTTP dates.
 * Reading works on one string that each step shortens from the front through FetchToken: day name,
 * day and month, year, then time, so the order of the steps matters. What is left afterwards is
 * the zone, which HttpDateToLocal subtracts to reach UTC before it adds the local offset. Writing
 * goes the other way, from local time to UTC and then to text.
 */
#include "net/transport/InternetDate.h"

#include <cstdio>
#include <cstdlib>

#include "net/transport/NetEncoding.h"
#include "platform/os/Text.h"

namespace {

const char16_t* const kMonthsToRead[] = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                         u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};
const char16_t* const kDaysToRead[] = {u"SUN", u"MON", u"TUE", u"WED", u"THU", u"FRI", u"SAT"};
const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Upper-cases the name but not the table, so table entries must be upper case. Entry i gives i +
// 1, which keeps 0 free for "not found".
template <size_t N>
int32_t IndexOf(const char16_t* const (&table)[N], std::u16string_view name) {
  const std::u16string upper = AsciiUpperCase(name);
  for (size_t i = 0; i < N; ++i) {
    if (upper == table[i]) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

void TrimLeftInPlace(std::u16string& s) { s.erase(0, s.size() - TrimLeft(s).size()); }

// 1-based position of the first occurrence, 0 when absent.
size_t Pos(std::u16string_view what, std::u16string_view in) {
  const size_t p = in.find(what);
  return p == std::u16string_view::npos ? 0 : p + 1;
}

// The date, then the time, of a text that the day name (if any) has been taken from.
// False for an invalid date or time; V then holds what was left when that was found.
bool ReadDateAndTime(std::u16string& V, TDateTime& result) {
  // Three letters are enough to recognise the day, so "Sunday," passes as well as "Sun,"; the
  // whole word up to the space is then dropped.
  if (V.size() >= 3 && DayFromName(std::u16string_view(V).substr(0, 3)) > 0) {
    // "Sun,06 Nov 1994" has no space after the comma. Without the inserted one, the next fetch
    // would remove "Sun,06" and lose the day of the month.
    if (V.size() >= 4 && V[3] == u',' && (V.size() < 5 || V[4] != u' '))
      V.insert(V.begin() + 4, u' ');
    FetchToken(V, u" ", true);
    TrimLeftInPlace(V);
  }

  // A dash separates the date parts when it comes before the first space: in "06-Nov-94 08:49:37"
  // the dash is at 3 and the space at 10. In "06 Nov 1994 08:49:37 -0500" the dash belongs to the
  // zone, so the space is used.
  const size_t dash = Pos(u"-", V);
  const std::u16string delimiter = dash > 1 && dash < Pos(u" ", V) ? u"-" : u" ";

  int32_t day = 0, month = 0;
  auto readDay = [&] {
    day = StrToIntDef(FetchToken(V, delimiter, true), 1);
    // asctime pads a one-digit day with a second space ("Nov  6"), and a space left at the front
    // would make the next token empty.
    TrimLeftInPlace(V);
  };
  auto readMonth = [&] {
    month = MonthFromName(FetchToken(V, delimiter, true));
    TrimLeftInPlace(V);
  };
  // Looks at the first token without removing it, so that the reader chosen below still finds it.
  if (MonthFromName(FetchToken(V, delimiter, false)) > 0) {
    readMonth();
    readDay();
  } else {
    readDay();
    readMonth();
  }

  // The asctime order puts the time before the year: "Nov 6 08:49:37 1994".
  std::u16string T = FetchToken(V, u" ", true);
  uint16_t year = static_cast<uint16_t>(StrToIntDef(T, 1900));
  // In "08:49:37 1994" the first token is no number and gives the default 1900. The year is then
  // read from the remainder, and the time goes back into V for the steps below.
  if (year == 1900) {
    year = static_cast<uint16_t>(StrToIntDef(V, 1900));
    V = T;
  }
  // Two-digit years pivot at 80: 79 becomes 2079, 80 becomes 1980 and 94 becomes 1994.
  if (year < 80) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  if (!TryEncodeDate(year, month, day, result)) return false;

  bool am = false, pm = false;
  // Cuts V at the marker, so anything behind it, a zone included, is dropped too. The position is
  // 1-based, hence p - 1.
  if (const size_t p = Pos(u"AM", V)) {
    am = true;
    V.resize(p - 1);
  }
  if (const size_t p = Pos(u"PM", V)) {
    pm = true;
    V.resize(p - 1);
  }

  // A text without a colon keeps the date at midnight. Missing parts count as 0, so "08:49" means
  // 08:49:00.
  if (V.find(u':') != std::u16string::npos) {
    T = FetchToken(V, u" ", true);
    int32_t hour = StrToIntDef(FetchToken(T, u":", true), 0);
    const int32_t minute = StrToIntDef(FetchToken(T, u":", true), 0);
    const int32_t second = StrToIntDef(FetchToken(T, u" ", true), 0);
    TrimLeftInPlace(V);
    // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 8 PM becomes 20.
    if (am && hour == 12) {
      hour = 0;
    } else if (pm && hour < 12) {
      hour += 12;
    }
    TDateTime time;
    if (!TryEncodeTime(hour, minute, second, 0, time)) return false;
    result += time;
  }
  return true;
}

// A span as a fraction of a day: 5 h 30 min is 330 minutes or 19,800,000 ms, about 0.229. The
// product is an int32_t, which has room for 35,791 minutes.
TDateTime Span(int32_t hours, int32_t minutes) {
  return static_cast<TDateTime>((hours * 60 + minutes) * 60000) / kMSecsPerDay;
}

}  // namespace

int32_t MonthFromName(std::u16string_view name) { return IndexOf(kMonthsToRead, name); }
int32_t DayFromName(std::u16string_view name) { return IndexOf(kDaysToRead, name); }

TDateTime ParseInternetDate(std::u16string& V) {
  V = std::u16string(Trim(V));
  if (V.empty()) return 0;
  TDateTime result = 0;
  if (!ReadDateAndTime(V, result)) return 0;
  TrimLeftInPlace(V);
  return result;
}

TDateTime ParseZoneOffset(std::u16string_view zone) {
  // Five characters hold a sign and four digits, so a trailing remark as in "+0200 (CEST)" is
  // ignored.
  const std::u16string_view z = Trim(zone.substr(0, 5));
  if (z.empty() || (z[0] != u'-' && z[0] != u'+')) return 0;
  const int32_t hours = StrToIntDef(z.substr(1, 2), 0);
  // The length test keeps substr from throwing on a text such as "+2"; an offset without minutes
  // counts as whole hours.
  const int32_t minutes = StrToIntDef(z.size() > 3 ? z.substr(3, 2) : std::u16string_view(), 0);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return 0;
  const TDateTime span = Span(hours, minutes);
  return z[0] == u'-' ? -span : span;
}

// Bias 300 with a DaylightBias of -60 gives 240 in summer, which BiasToOffset turns into minus 4
// hours. In the Error state local time counts as UTC.
int32_t ZoneBias(const TZoneInfo& zone) {
  switch (zone.State) {
    case TZoneState::Standard:
      return zone.Bias + zone.StandardBias;
    case TZoneState::Daylight:
      return zone.Bias + zone.DaylightBias;
    case TZoneState::NoRules:
      return zone.Bias;
    case TZoneState::Error:
      break;
  }
  return 0;
}

TDateTime BiasToOffset(int32_t biasMinutes) {
  const int32_t magnitude = std::abs(biasMinutes);
  const TDateTime span = Span(magnitude / 60, magnitude % 60);
  return biasMinutes > 0 ? -span : span;
}

TDateTime LocalUtcOffset() { return BiasToOffset(ZoneBias(LocalZoneInfo())); }

TDateTime LocalToUtc(TDateTime local) { return local - LocalUtcOffset(); }

TDateTime HttpDateToLocal(std::u16string_view text) {
  if (text.empty()) return 0;
  std::u16string rest(text);
  TDateTime result = ParseInternetDate(rest);
  // A remainder such as "GMT" is too short for a numeric offset and counts as UTC. "08:49:37
  // +0200" loses two hours here and becomes 06:49:37 UTC.
  const TDateTime zone = rest.size() < 5 ? 0 : ParseZoneOffset(rest);
  result -= zone;
  return result + LocalUtcOffset();
}

std::u16string FormatHttpDate(TDateTime utc) {
  const TDateTimeParts p = DecodeDateTime(utc);
  // The usual text has 29 characters plus the terminator. The names come from the fixed English
  // tables, because an HTTP date must not follow the user's language.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT",
                DayNames[DayOfWeek(utc) - 1], p.Day, MonthNames[p.Month - 1], p.Year, p.Hour,
                p.Minute, p.Second);
  return AsciiToText(text);
}

std::u16string LocalToHttpDate(TDateTime local) { return FormatHttpDate(LocalToUtc(local)); }
