#include "net/transport/InternetDate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/os/Text.h"

namespace {

// The moment to the second, so a failed row prints readably.
std::array<int32_t, 6> Parts(TDateTime d) {
  const TDateTimeParts p = DecodeDateTime(d);
  return {p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second};
}

TEST(InternetDate, MonthAndDayNames) {
  struct Case {
    const char16_t* name;
    int32_t month, day;
  } cases[] = {
      {u"nov", 11, 0},   {u"NOV", 11, 0}, {u"Jan", 1, 0}, {u"dec", 12, 0},
      {u"Sept", 0, 0},   {u"June", 0, 0}, {u"sun", 0, 1}, {u"SAT", 0, 7},
      {u"Sunday", 0, 0}, {u"", 0, 0},     {u"no", 0, 0},  {u"N\u00d6V", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MonthFromName(c.name), c.month) << TextToUtf8(c.name);
    EXPECT_EQ(DayFromName(c.name), c.day) << TextToUtf8(c.name);
  }
}

TEST(InternetDate, ParseReadsTheUsualOrdersAndLeavesTheZone) {
  using P = std::array<int32_t, 6>;
  struct Case {
    const char16_t* text;
    P moment;
    const char16_t* rest;
  } cases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", P{1994, 11, 6, 8, 49, 37}, u"GMT"},
      {u"Sunday, 06-Nov-94 08:49:37 GMT", P{1994, 11, 6, 8, 49, 37}, u"GMT"},
      {u"Sun Nov  6 08:49:37 1994", P{1994, 11, 6, 8, 49, 37}, u""},
      {u"Sun,06 Nov 1994 08:49:37 GMT", P{1994, 11, 6, 8, 49, 37}, u"GMT"},
      {u"Nov 6 1994 08:49:37 GMT", P{1994, 11, 6, 8, 49, 37}, u"GMT"},
      {u"  Sun, 06 Nov 1994 08:49:37 +0200  ", P{1994, 11, 6, 8, 49, 37}, u"+0200"},
      {u"Wed, 09-Jun-21 10:18:14 GMT", P{2021, 6, 9, 10, 18, 14}, u"GMT"},
      {u"06 Nov 1994", P{1994, 11, 6, 0, 0, 0}, u""},
      {u"sun, 06 nov 1994 08:49 gmt", P{1994, 11, 6, 8, 49, 0}, u"gmt"},
      {u"Thu, 01 Jan 79 00:00:00 GMT", P{2079, 1, 1, 0, 0, 0}, u"GMT"},
      {u"Thu, 01 Jan 80 00:00:00 GMT", P{1980, 1, 1, 0, 0, 0}, u"GMT"},
      {u"01 Jan 00 00:00:00 GMT", P{2000, 1, 1, 0, 0, 0}, u"GMT"},
      {u"01 Jan 99 00:00:00 GMT", P{1999, 1, 1, 0, 0, 0}, u"GMT"},
      {u"Sun, 06 Nov 1994 12:30:00 AM GMT", P{1994, 11, 6, 0, 30, 0}, u""},
      {u"Sun, 06 Nov 1994 12:30:00 PM GMT", P{1994, 11, 6, 12, 30, 0}, u""},
      {u"Sun, 06 Nov 1994 01:00:00 PM +0500", P{1994, 11, 6, 13, 0, 0}, u""},
      {u"Sun, 06 Nov 1994 08:49:37 GMT; path=/", P{1994, 11, 6, 8, 49, 37}, u"GMT; path=/"},
  };
  for (const auto& c : cases) {
    std::u16string v = c.text;
    const TDateTime d = ParseInternetDate(v);
    EXPECT_EQ(Parts(d), c.moment) << TextToUtf8(c.text);
    EXPECT_EQ(v, c.rest) << TextToUtf8(c.text);
  }
}

TEST(InternetDate, ParseGivesZeroForWhatItCannotRead) {
  for (const char16_t* text :
       {u"", u"   ", u"Sun, 31 Feb 2021 10:00:00 GMT", u"Sun, 06 Nov 1994 25:00:00 GMT",
        u"Sun, 06 Nov 1994 08:60:00 GMT", u"Sun, 06 Nov 1994 08:00:60 GMT", u"hello", u"Sun,",
        u"06 Foo 1994 08:49:37 GMT", u"00 Nov 1994", u"-1 Nov 1994", u"06 Nov -1",
        u"06 Nov 10000 08:00:00", u"32 Dec 1994", u"::::", u"-"}) {
    std::u16string v = text;
    EXPECT_EQ(ParseInternetDate(v), 0) << TextToUtf8(text);
  }
}

TEST(InternetDate, ZoneOffsets) {
  const TDateTime hour = 1.0 / 24, minute = hour / 60;
  struct Case {
    const char16_t* text;
    TDateTime offset;
  } cases[] = {
      {u"+0200", 2 * hour},
      {u"-0530", -(5 * hour + 30 * minute)},
      {u"GMT", 0},
      {u"UTC", 0},
      {u"EST", 0},
      {u"+2400", 0},
      {u"+0060", 0},
      {u"+2359", 23 * hour + 59 * minute},
      {u"+02", 2 * hour},
      {u"", 0},
      {u"+", 0},
      {u"-0000", 0},
      {u"+0200 (CEST)", 2 * hour},
      {u" +0100", 1 * hour},  // first five are " +010"
      {u"+x100", 0},
      {u"+1x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ParseZoneOffset(c.text), c.offset) << TextToUtf8(c.text);
  }
}

TEST(InternetDate, LocalBiasFromTheZoneReport) {
  struct Case {
    TZoneInfo zone;
    int32_t bias;
  } cases[] = {
      {{TZoneState::Standard, -60, 0, -60}, -60},  {{TZoneState::Daylight, -60, 0, -60}, -120},
      {{TZoneState::Standard, 300, 0, -60}, 300},  {{TZoneState::Daylight, 300, 0, -60}, 240},
      {{TZoneState::NoRules, -330, 0, -60}, -330}, {{TZoneState::Error, -60, 0, -60}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneBias(c.zone), c.bias);

  const TDateTime hour = 1.0 / 24;
  EXPECT_DOUBLE_EQ(BiasToOffset(-120), 2 * hour);  // UTC+02:00
  EXPECT_DOUBLE_EQ(BiasToOffset(300), -5 * hour);  // UTC-05:00
  EXPECT_DOUBLE_EQ(BiasToOffset(-330), 5.5 * hour);
  EXPECT_DOUBLE_EQ(BiasToOffset(570), -9.5 * hour);
  EXPECT_EQ(BiasToOffset(0), 0);
}

TEST(InternetDate, FormatHttpDate) {
  auto at = [](int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s) {
    TDateTime date = 0, time = 0;
    EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
    EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
    return date + time;
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TDateTime utc;
    const char16_t* text;
  } cases[] = {
      {at(1994, 11, 6, 8, 49, 37), u"Sun, 06 Nov 1994 08:49:37 GMT"},
      {at(2001, 1, 1, 0, 0, 0), u"Mon, 01 Jan 2001 00:00:00 GMT"},
      {at(2024, 2, 29, 23, 59, 59), u"Thu, 29 Feb 2024 23:59:59 GMT"},
      {at(1, 1, 1, 0, 0, 0), u"Mon, 01 Jan 0001 00:00:00 GMT"},
      {at(1994, 11, 6, 8, 49, 36) + 999.6 / kMSecsPerDay, u"Sun, 06 Nov 1994 08:49:37 GMT"},
      {std::nan(""), u"Sat, 30 Dec 1899 00:00:00 GMT"},
      {inf, u"Fri, 31 Dec 9999 23:59:59 GMT"},
      {-1e300, u"Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.utc), c.text) << c.utc;
}

TEST(InternetDate, FormattedDatesReadBack) {
  // From the year 100 on: two-digit years are read as 19xx or 20xx.
  for (TDateTime d = -657434 + 0.25; d < 2958465; d += 1234.567) {
    const TDateTime whole = std::round(d * 86400) / 86400;  // to the second
    std::u16string v = FormatHttpDate(whole);
    const std::u16string text = v;
    EXPECT_EQ(Parts(ParseInternetDate(v)), Parts(whole)) << TextToUtf8(text);
    EXPECT_EQ(v, u"GMT");
  }
}

}  // namespace
