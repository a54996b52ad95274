/*
 * Converts between UTF-16 and UTF-8 and provides ASCII case, trimming, comparison and number
 * helpers. The public overloads for text and bytes share templates, which pass characters through
 * Code wherever sign extension could matter. The converters work one code point at a time and
 * replace malformed input with U+FFFD instead of failing. The functions share no mutable state;
 * the trimming ones return views into the caller's characters, which must outlive the result.
 */
#include "platform/os/Text.h"

#include <type_traits>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The lead byte carries the length and the top bits, and each later byte carries six more. U+20AC
// becomes E2 82 AC. The caller must pass a valid code point, as nothing is checked here.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Removing 0x10000 leaves 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, which gives
    // D83D DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (cp >> 10));
    out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
}

// The code unit as an unsigned number, whatever the character type.
template <class Char>
char16_t Code(Char c) {
  // Where char is signed, byte 0xE9 is negative and a direct cast would give 0xFFE9 instead of
  // 0x00E9.
  return static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

template <class Char>
std::basic_string<Char> ChangeCase(std::basic_string_view<Char> s, char16_t (*change)(char16_t)) {
  std::basic_string<Char> out(s);
  // Units outside the ASCII letters come back unchanged, so multi-byte UTF-8 sequences survive a
  // case change.
  for (auto& c : out) c = static_cast<Char>(change(Code(c)));
  return out;
}

template <class Char>
bool SameText(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(Code(a[i])) != AsciiLower(Code(b[i]))) return false;
  }
  return true;
}

template <class Char>
std::basic_string_view<Char> TrimL(std::basic_string_view<Char> s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(Code(s[i]))) ++i;
  return s.substr(i);
}

template <class Char>
std::basic_string_view<Char> TrimR(std::basic_string_view<Char> s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(Code(s[n - 1]))) --n;
  return s.substr(0, n);
}

template <class Char>
bool ParseInt(std::basic_string_view<Char> s, int32_t& value) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Empty input, spaces alone and a sign without digits all fail here.
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Lets 2147483648 through for now, because with a minus sign it is the smallest 32-bit value.
    // Stopping here also keeps v from overflowing on a long run of digits.
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  // Without a minus sign, 2147483648 is one too many.
  if (v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::string TextToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToText(std::string_view bytes) {
  std::u16string out;
  // Enough for any input: each byte yields at most one code unit, and a four-byte sequence yields
  // two.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // len is still 0 for a stray continuation byte or an impossible lead byte such as C0 or F5.
    // The second test keeps the loop from reading past the end of a cut-off sequence.
    bool ok = len > 0 && i + len <= bytes.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(bytes[i + k]);
      ok = (t & 0xC0) == 0x80;
      cp = (cp << 6) | (t & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Encoded surrogates
    // and values above U+10FFFF are refused too.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      AppendUtf16(out, cp);
      i += len;
    } else {
      out += static_cast<char16_t>(kReplacement);
      // Advances one byte only, so a valid character after a broken sequence is kept: E2 82 41
      // gives two U+FFFD and then A.
      ++i;
    }
  }
  return out;
}

std::u16string AsciiToText(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  // The unsigned cast keeps bytes from 0x80 up in the range 0x80 to 0xFF.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

std::u16string AsciiUpperCase(std::u16string_view text) { return ChangeCase(text, AsciiUpper); }
std::u16string AsciiLowerCase(std::u16string_view text) { return ChangeCase(text, AsciiLower); }
std::string AsciiUpperCase(std::string_view bytes) { return ChangeCase(bytes, AsciiUpper); }
std::string AsciiLowerCase(std::string_view bytes) { return ChangeCase(bytes, AsciiLower); }
bool SameTextAscii(std::u16string_view a, std::u16string_view b) { return SameText(a, b); }
bool SameTextAscii(std::string_view a, std::string_view b) { return SameText(a, b); }

std::u16string_view TrimLeft(std::u16string_view text) { return TrimL(text); }
std::u16string_view TrimRight(std::u16string_view text) { return TrimR(text); }
std::u16string_view Trim(std::u16string_view text) { return TrimR(TrimL(text)); }
std::string_view TrimLeft(std::string_view bytes) { return TrimL(bytes); }
std::string_view TrimRight(std::string_view bytes) { return TrimR(bytes); }
std::string_view Trim(std::string_view bytes) { return TrimR(TrimL(bytes)); }

// On failure value is left unchanged, as ParseInt assigns it only at the end.
bool TryStrToInt(std::u16string_view text, int32_t& value) { return ParseInt(text, value); }
bool TryStrToInt(std::string_view bytes, int32_t& value) { return ParseInt(bytes, value); }

int32_t StrToIntDef(std::u16string_view text, int32_t fallback) {
  int32_t v;
  // v has no initial value and is read only when ParseInt has set it.
  return ParseInt(text, v) ? v : fallback;
}

int32_t StrToIntDef(std::string_view bytes, int32_t fallback) {
  int32_t v;
  return ParseInt(bytes, v) ? v : fallback;
}

bool TryDecimalDigits(std::u16string_view text, int64_t& value) {
  // Eighteen digits stay below 10^18, which fits in 63 bits, so the loop needs no overflow test.
  // Leading zeros count towards the limit.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  value = v;
  return true;
}

std::u16string IntToText(int64_t value) { return AsciiToText(std::to_string(value)); }

bool HasControl(std::u16string_view text, std::u16string_view allowed) {
  for (const char16_t c : text) {
    if ((c < 32 || c == 127) && allowed.find(c) == std::u16string_view::npos) return true;
  }
  return false;
}
