#include "net/transport/NetEncoding.h"

#include <gtest/gtest.h>

#include "platform/os/Text.h"

namespace {

TEST(FormEncode, KeepsOnlyLettersDigitsAndTenMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a+b"},
      {"a=b&c", "a%3Db%26c"},
      {"~", "%7E"},
      {"@_.-*", "@_.-*"},
      {"!$'()", "!$'()"},
      {"AZaz09", "AZaz09"},
      {"\xE9", "%E9"},
      {"/:+%?#\"", "%2F%3A%2B%25%3F%23%22"},
      {"\x01\x1f\x7f\xff", "%01%1F%7F%FF"},
      {std::string("ab\0c d", 6), "ab"},  // nothing after a byte 0
      {std::string("\0x", 2), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.in), c.out) << c.in;
}

TEST(HtmlEscape, EscapesFourCharacters) {
  EXPECT_EQ(HtmlEscape(u"<a title=\"x\">&</a>"), u"&lt;a title=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape(u"it's \u00e9"), u"it's \u00e9");
  EXPECT_EQ(HtmlEscape(std::u16string(u"a&\0<", 4)), u"a&amp;");
  EXPECT_EQ(HtmlEscape(u"&amp;"), u"&amp;amp;");
}

TEST(Base64Encode, Rfc4648Vectors) {
  struct Case {
    std::u16string in, padded, bare;
  } cases[] = {
      {u"", u"", u""},
      {u"f", u"Zg==", u"Zg"},
      {u"fo", u"Zm8=", u"Zm8"},
      {u"foo", u"Zm9v", u"Zm9v"},
      {u"foob", u"Zm9vYg==", u"Zm9vYg"},
      {u"fooba", u"Zm9vYmE=", u"Zm9vYmE"},
      {u"foobar", u"Zm9vYmFy", u"Zm9vYmFy"},
      {u"Aladdin:open sesame", u"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", u"QWxhZGRpbjpvcGVuIHNlc2FtZQ"},
      {u"\u00e9\u00ff\u00fe", u"6f/+", u"6f/+"},  // system code page bytes E9 FF FE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, false), c.padded) << TextToUtf8(c.in);
    EXPECT_EQ(Base64Encode(c.in, true), c.bare) << TextToUtf8(c.in);
  }
}

TEST(Base64Encode, NeverBreaksLines) {
  const std::u16string out = Base64Encode(std::u16string(300, u'x'), false);
  EXPECT_EQ(out.size(), 400u);
  EXPECT_EQ(out.find_first_of(u"\r\n"), std::u16string::npos);
}

TEST(FetchToken, SplitsAtTheFirstDelimiter) {
  struct Case {
    std::u16string s, delimiter;
    bool remove;
    std::u16string token, rest;
  } cases[] = {
      {u"a:b:c", u":", true, u"a", u"b:c"},     {u"a:b:c", u":", false, u"a", u"a:b:c"},
      {u"abc", u":", true, u"abc", u""},        {u"abc", u":", false, u"abc", u"abc"},
      {u"a--b--c", u"--", true, u"a", u"b--c"}, {u":x", u":", true, u"", u"x"},
      {u"x:", u":", true, u"x", u""},           {u"", u" ", true, u"", u""},
      {u"aBc", u"b", true, u"aBc", u""},  // exact comparison
      {u"abc", u"", true, u"abc", u""},
  };
  for (auto c : cases) {
    EXPECT_EQ(FetchToken(c.s, c.delimiter, c.remove), c.token) << TextToUtf8(c.token);
    EXPECT_EQ(c.s, c.rest) << TextToUtf8(c.token);
  }
}

}  // namespace
