#pragma once
// Text is UTF-16 (std::u16string), as the Windows wide calls take it; a byte string
// (std::string) holds raw bytes. Every conversion between the two lives here.
#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 <-> UTF-8. An unpaired surrogate, and every invalid UTF-8 byte, becomes U+FFFD.
std::string TextToUtf8(std::u16string_view text);
std::u16string Utf8ToText(std::string_view bytes);

// Text <-> 8-bit text in the system code page. A character the code page lacks becomes the
// code page's default character. On Linux the code page is Latin-1 and the default is '?'.
std::string TextToAnsi(std::u16string_view text);
std::u16string AnsiToText(std::string_view bytes);

// Widens bytes one to one (ASCII and Latin-1); for literals and protocol text.
std::u16string AsciiToText(std::string_view bytes);

// Case helpers and comparisons touch ASCII letters only.
constexpr char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; }
constexpr char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }
std::u16string AsciiUpperCase(std::u16string_view text);
std::u16string AsciiLowerCase(std::u16string_view text);
std::string AsciiUpperCase(std::string_view bytes);
std::string AsciiLowerCase(std::string_view bytes);
bool SameTextAscii(std::u16string_view a, std::u16string_view b);
bool SameTextAscii(std::string_view a, std::string_view b);

// Hexadecimal digits: the value of one (either case), or -1 for any other character; and
// the upper-case digit of a value from 0 to 15.
constexpr int HexDigitValue(char16_t c) {
  return c >= u'0' && c <= u'9'   ? c - u'0'
         : c >= u'a' && c <= u'f' ? c - u'a' + 10
         : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                  : -1;
}
constexpr char HexDigit(int value) { return "0123456789ABCDEF"[value & 15]; }

// Whether the text holds a control character (a code unit below 32, or 127) other than those
// in `allowed`.
bool HasControl(std::u16string_view text, std::u16string_view allowed = {});

// Blanks are the code units 0 to 32; trimming removes them.
constexpr bool IsBlank(char16_t c) { return c <= 32; }
std::u16string_view TrimLeft(std::u16string_view text);
std::u16string_view TrimRight(std::u16string_view text);
std::u16string_view Trim(std::u16string_view text);
std::string_view TrimLeft(std::string_view bytes);
std::string_view TrimRight(std::string_view bytes);
std::string_view Trim(std::string_view bytes);

// Decimal integers: leading spaces, an optional sign, then digits to the end, within 32 bits.
bool TryStrToInt(std::u16string_view text, int32_t& value);
bool TryStrToInt(std::string_view bytes, int32_t& value);
int32_t StrToIntDef(std::u16string_view text, int32_t fallback);
int32_t StrToIntDef(std::string_view bytes, int32_t fallback);
// Protocol numbers (lengths, byte positions): one to 18 ASCII digits and nothing else, no sign
// and no blank, so that every value fits in 63 bits.
bool TryDecimalDigits(std::u16string_view text, int64_t& value);
std::u16string IntToText(int64_t value);
