#include "platform/os/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf16ToUtf8) {
  struct Case {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {std::u16string(1, u'\0'), std::string(1, '\0')},
      {u"\u00e9", "\xC3\xA9"},
      {u"\u20ac", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"a\xD800z", "a\xEF\xBF\xBDz"},  // unpaired high surrogate
      {u"a\xDC00z", "a\xEF\xBF\xBDz"},  // unpaired low surrogate
      {u"\xD83D", "\xEF\xBF\xBD"},      // high surrogate at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToUtf8(c.text), c.utf8) << TextToUtf8(c.text);
  }
}

// Malformed input gives one U+FFFD for each byte that cannot be part of a valid sequence: the
// three bytes of an encoded surrogate become three, not one.
TEST(Text, Utf8ToUtf16) {
  struct Case {
    std::string utf8;
    std::u16string text;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC3", u"\uFFFD"},                                // cut short
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\x80z", u"a\uFFFDz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToText(c.utf8), c.text) << c.utf8;
  }
}

TEST(Text, SystemCodePage) {
  const std::u16string ascii = u"GET /x?a=1&b=2 HTTP/1.1\t~";
  EXPECT_EQ(TextToAnsi(ascii), "GET /x?a=1&b=2 HTTP/1.1\t~");
  EXPECT_EQ(AnsiToText(TextToAnsi(ascii)), ascii);
  // Both builds run with a Western code page: Latin-1 here, 1252 under Wine.
  EXPECT_EQ(TextToAnsi(u"\u00e9"), "\xE9");
  EXPECT_EQ(AnsiToText("\xE9"), u"\u00e9");
  // Neither code page has U+4E00, so it becomes a question mark.
  EXPECT_EQ(TextToAnsi(u"a\u4e00b"), "a?b");
  // The explicit lengths keep the zero in the middle; conversion must go by length and not stop
  // there.
  EXPECT_EQ(TextToAnsi(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(AsciiUpperCase(u"abc-Z\u00e9\u00ff"), u"ABC-Z\u00e9\u00ff");
  EXPECT_EQ(AsciiLowerCase(std::string("Content-TYPE\xC9")), "content-type\xC9");
  EXPECT_TRUE(SameTextAscii(u"Content-Length", u"content-LENGTH"));
  EXPECT_TRUE(SameTextAscii(std::string("KEEP-alive"), std::string("keep-ALIVE")));
  EXPECT_FALSE(SameTextAscii(u"\u00e9", u"\u00c9"));
  EXPECT_FALSE(SameTextAscii(u"abc", u"abcd"));
  // These two differ only by 0x20, just as a capital and its small letter do, so folding by that
  // bit alone would make them equal.
  EXPECT_FALSE(SameTextAscii(u"[", u"{"));  // only letters fold
}

TEST(Text, TrimRemovesCodeUnitsUpTo32) {
  // The length is given because the literal begins with a zero, which would otherwise end it at
  // once.
  const std::u16string blanks = std::u16string(u"\0\x01\t\r\n \x1f", 7);
  EXPECT_EQ(Trim(blanks + u"a b" + blanks), u"a b");
  EXPECT_EQ(TrimLeft(blanks + u"a "), u"a ");
  EXPECT_EQ(TrimRight(u" a" + blanks), u" a");
  EXPECT_EQ(Trim(blanks), u"");
  EXPECT_EQ(Trim(u"!\u00a0"), u"!\u00a0");  // 33 and non-ASCII spaces stay
  EXPECT_EQ(Trim(std::string_view("\r\n value \t")), "value");
  EXPECT_EQ(Trim(std::string_view("\xA0x")), "\xA0x");
}

// Leading spaces and one sign are accepted, but no tab, trailing space or hexadecimal. Anything
// else, or a value outside 32 bits, gives the default, here -99, which no valid row expects.
TEST(Text, StrToIntDef) {
  struct Case {
    const char16_t* text;
    int32_t value;
  } cases[] = {
      {u"12", 12},
      {u"  7", 7},
      {u"-5", -5},
      {u"+3", 3},
      {u"08", 8},
      {u"", -99},
      {u" ", -99},
      {u"-", -99},
      {u"1 ", -99},
      {u"1a", -99},
      {u"0x10", -99},
      {u"\t1", -99},
      {u"2147483647", INT32_MAX},
      {u"2147483648", -99},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", -99},
      {u"99999999999999999999999", -99},
      {u"\uff11", -99},  // full-width digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToIntDef(c.text, -99), c.value) << TextToUtf8(c.text);
    // The same table goes through the UTF-8 overload, where the full-width digit arrives as three
    // bytes.
    EXPECT_EQ(StrToIntDef(TextToUtf8(c.text), -99), c.value) << TextToUtf8(c.text);
  }
  // Too large for 32 bits, so a narrowed argument would show.
  EXPECT_EQ(IntToText(-1234567890123), u"-1234567890123");
}

TEST(Text, TryDecimalDigits) {
  struct Case {
    const char16_t* text;
    int64_t value;  // -1: refused
  } cases[] = {
      {u"0", 0},
      {u"007", 7},
      {u"1048576", 1048576},
      {u"999999999999999999", 999999999999999999},
      {u"1000000000000000000", -1},  // 19 digits
      {u"", -1},
      {u"+1", -1},
      {u"-1", -1},
      {u" 1", -1},
      {u"1 ", -1},
      {u"1a", -1},
      {u"0x1", -1},
      {u"*", -1},
      {u"\uff11", -1},  // full-width digit
  };
  for (const auto& c : cases) {
    int64_t value = -1;
    const bool ok = TryDecimalDigits(c.text, value);
    EXPECT_EQ(ok, c.value >= 0) << TextToUtf8(c.text);
    EXPECT_EQ(value, c.value) << TextToUtf8(c.text);
  }
}

}  // namespace
