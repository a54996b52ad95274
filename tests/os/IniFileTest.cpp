// One table for both readers: under Wine it holds the system's own reader to it, natively the
// reader written after it.
#include "platform/os/IniFile.h"

#include <gtest/gtest.h>

#include "platform/os/Text.h"
#include "tests/os/TestFolder.h"

namespace {

// Builds the bytes by hand, low byte first, so the result doesn't depend on the machine's byte
// order. For example U+041A is stored as 1A 04, after the mark FF FE.
std::string Utf16LeWithBom(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Each row is a whole file with one question put to it. The fallback is mostly "d", which tells a
// missing key from an empty one: "Key=" must give an empty text, while a line with just "Key" must
// give "d".
TEST(IniFile, ReadingRules) {
  const std::string long3000(3000, 'v');
  // These two lengths sit on either side of the 2047-character limit. With 2046 characters, the
  // text after the opening quote is 2047 long including the closing quote; it fits, the closing
  // quote is dropped and 2046 remain. With 2047 characters, the closing quote is the 2048th and is
  // never copied, so the drop takes the last q and again 2046 remain.
  const std::string long2046(2046, 'q'), long2047(2047, 'q');
  struct Case {
    const char* name;
    // Raw bytes, not text: rows hold single 8-bit characters and UTF-16, whose zero bytes a
    // std::string keeps because it stores its length.
    std::string file;
    // The fallback is not returned untouched: it loses trailing spaces and a pair of quotes, but
    // keeps leading spaces.
    std::u16string section, key, fallback, expected;
  } cases[] = {
      {"plain", "[system]\r\nProductName=Tarvelo\r\n", u"system", u"ProductName", u"d", u"Tarvelo"},
      {"names ignore case", "[SyStem]\nproductname=x\n", u"SYSTEM", u"PRODUCTNAME", u"d", u"x"},
      {"blanks around the value", "[s]\n  Key  =  \t a b \t  \n", u"s", u"Key", u"d", u"a b"},
      {"blanks around the asked names", "[s]\nKey=v\n", u" s ", u" Key ", u"d", u"v"},
      {"blank inside a key name", "[s]\nProduct Name = v\n", u"s", u"Product Name", u"d", u"v"},
      {"equals sign in the value", "[s]\nKey=a=b\n", u"s", u"Key", u"d", u"a=b"},
      {"double quotes", "[s]\nKey=\"  quoted  \"\n", u"s", u"Key", u"d", u"  quoted  "},
      {"single quotes", "[s]\nKey='x'\n", u"s", u"Key", u"d", u"x"},
      {"one pair only", "[s]\nKey=\"\"x\"\"\n", u"s", u"Key", u"d", u"\"x\""},
      {"quotes of two kinds stay", "[s]\nKey=\"x'\n", u"s", u"Key", u"d", u"\"x'"},
      {"a lone quote stays", "[s]\nKey=\"\n", u"s", u"Key", u"d", u"\""},
      {"empty quotes", "[s]\nKey=\"\"\n", u"s", u"Key", u"d", u""},
      {"empty value is no default", "[s]\nKey=\n", u"s", u"Key", u"d", u""},
      {"name without equals sign", "[s]\nKey\n", u"s", u"Key", u"d", u"d"},
      {"missing key", "[s]\nOther=v\n", u"s", u"Key", u"d", u"d"},
      {"missing section", "[t]\nKey=v\n", u"s", u"Key", u"d", u"d"},
      {"key of another section", "[s]\nA=1\n[t]\nKey=v\n", u"s", u"Key", u"d", u"d"},
      {"key before any section", "Key=v\n[s]\n", u"s", u"Key", u"d", u"d"},
      {"blanks before a header", "  [s]  \nKey=v\n", u"s", u"Key", u"d", u"v"},
      {"the first of two keys", "[s]\nKey=1\nKEY=2\n", u"s", u"Key", u"d", u"1"},
      {"lines ended by CR alone", "[s]\rKey=v\rNext=w", u"s", u"Next", u"d", u"w"},
      {"no line end at the end", "[s]\nKey=v", u"s", u"Key", u"d", u"v"},
      {"the 8-bit code page", "[s]\nKey=caf\xE9\n", u"s", u"Key", u"d", u"caf\u00E9"},
      {"UTF-16 with its mark", Utf16LeWithBom(u"[s]\r\nKey=\u041A\u043B\u044E\u0447\r\n"), u"s",
       u"Key", u"d", u"\u041A\u043B\u044E\u0447"},
      {"UTF-16 names ignore case", Utf16LeWithBom(u"[SYSTEM]\r\nkey= 'v' \r\n"), u"system", u"KEY",
       u"d", u"v"},
      {"cut to 2047 characters", "[s]\nKey=" + long3000 + "\n", u"s", u"Key", u"d",
       AsciiToText(long3000.substr(0, 2047))},
      // The closing quote goes only when all of the value fits into the buffer, and then as
      // the last character copied: one past the edge, a character of the value goes instead.
      {"quoted, just fits", "[s]\nKey=\"" + long2046 + "\"\n", u"s", u"Key", u"d",
       AsciiToText(long2046)},
      {"quoted, one past", "[s]\nKey=\"" + long2047 + "\"\n", u"s", u"Key", u"d",
       AsciiToText(long2046)},
      {"default loses trailing spaces", "[s]\n", u"s", u"Key", u"d e  ", u"d e"},
      {"default keeps leading spaces", "[s]\n", u"s", u"Key", u"  d", u"  d"},
      {"default loses its quotes", "[s]\n", u"s", u"Key", u"\"d\"", u"d"},
      {"empty file", "", u"s", u"Key", u"d", u"d"},
      // The reader's blanks are the white-space controls, the space and ^Z; other control
      // characters are part of the value.
      {"other blanks", "[s]\nKey=\x0bv\x0c\x1a\n", u"s", u"Key", u"d", u"v"},
      {"control characters stay", "[s]\nKey=\x01v\x01\n", u"s", u"Key", u"d", u"\x01v\x01"},
      {"blanks inside the brackets", "[ s ]\nKey=v\n", u"s", u"Key", u"d", u"v"},
      {"only the first of two sections", "[s]\nA=1\n[s]\nKey=v\n", u"s", u"Key", u"d", u"d"},
  };
  TTestFolder folder;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a file name of its own, so no answer can come from the contents of an earlier
    // row.
    const std::u16string fileName = folder / (u"case" + IntToText(index++) + u".ini");
    WriteWholeFile(fileName, c.file);
    // Both sides are compared as UTF-8 so that a failure prints readable text.
    EXPECT_EQ(TextToUtf8(TIniFile(fileName).ReadString(c.section, c.key, c.fallback)),
              TextToUtf8(c.expected));
  }
}

TEST(IniFile, MissingFileGivesTheDefault) {
  TTestFolder folder;
  const TIniFile ini(folder / u"absent.ini");
  EXPECT_EQ(TextToUtf8(ini.ReadString(u"system", u"APPEXE", u"Tarvelodownloader.exe")),
            "Tarvelodownloader.exe");
  // An empty fallback comes back as an empty text, so a caller that passes one can't tell a
  // missing file from an empty value.
  EXPECT_EQ(TextToUtf8(ini.ReadString(u"system", u"APPEXE", u"")), "");
}

// The object must hold on to the name and not to the contents: one const object gives three
// different answers as the file appears and changes.
TEST(IniFile, EveryReadGoesToTheFile) {
  TTestFolder folder;
  const std::u16string fileName = folder / u"config.ini";
  const TIniFile ini(fileName);  // made before the file exists
  EXPECT_EQ(TextToUtf8(ini.ReadString(u"system", u"ProductName", u"d")), "d");
  WriteWholeFile(fileName, "[system]\r\nProductName=First\r\n");
  EXPECT_EQ(TextToUtf8(ini.ReadString(u"system", u"ProductName", u"d")), "First");
  // This write has to replace the old contents. If it appended, the first of the two sections
  // would win and the read would still give "First".
  WriteWholeFile(fileName, "[system]\r\nProductName=Second\r\n");
  EXPECT_EQ(TextToUtf8(ini.ReadString(u"system", u"ProductName", u"d")), "Second");
}

}  // namespace
