/*
 * Encodes text for forms, HTML and Base64, and cuts tokens off the front of a string. The encoders
 * build their result in one pass and leave the input alone; the form and HTML ones end at a zero
 * character, while Base64 encodes every byte it gets. FetchToken can instead change its argument,
 * which lets a caller consume a text piece by piece.
 */
#include "net/transport/NetEncoding.h"

#include "platform/os/Text.h"

namespace {

bool KeptByFormEncode(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$'()*-.@_").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string FormEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and give a wrong index for its
    // high digit; unsigned, it becomes "%E9".
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    if (KeptByFormEncode(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HexDigit(c >> 4);
      out += HexDigit(c & 15);
    }
  }
  return out;
}

std::u16string HtmlEscape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (c == 0) break;
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::u16string Base64Encode(std::u16string_view text, bool NoPadding) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string bytes = TextToAnsi(text);
  std::u16string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    // Takes 24 bits as four groups of six from the top: "Man" is 0x4D616E and gives "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += char16_t(kAlphabet[(v >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte left over gives two letters and "==", two bytes give three letters and "=": "M"
  // becomes "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += char16_t(kAlphabet[(v >> 18) & 63]);
    out += char16_t(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out += char16_t(kAlphabet[(v >> 6) & 63]);
    if (!NoPadding) out.append(3 - rest, u'=');
  }
  return out;
}

std::u16string FetchToken(std::u16string& S, std::u16string_view Delimiter, bool Delete) {
  // An empty delimiter counts as absent; find would match it at 0 and return empty tokens without
  // advancing.
  const size_t p = Delimiter.empty() ? std::u16string::npos : S.find(Delimiter);
  if (p == std::u16string::npos) {
    std::u16string token = std::move(S);
    // A moved-from string has no defined content, so it is cleared explicitly.
    S.clear();
    if (!Delete) S = token;
    return token;
  }
  std::u16string token = S.substr(0, p);
  if (Delete) S.erase(0, p + Delimiter.size());
  return token;
}
