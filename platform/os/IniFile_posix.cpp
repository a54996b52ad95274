// The profile-string reader of Windows, by hand: the file is read whole on every call and
// searched as the system's reader searches it.
#include <fstream>
#include <iterator>

#include "platform/os/IniFile.h"
#include "platform/os/Text.h"

namespace {

// What the system's reader returns: the buffer holds 2048 characters with the terminator.
constexpr size_t kBufferLength = 2048;

// The reader's blanks; ^Z counts as one because old DOS files end with it.
bool IsProfileSpace(char16_t c) { return (c >= 9 && c <= 13) || c == 32 || c == 0x1A; }

std::u16string_view TrimProfile(std::u16string_view s) {
  while (!s.empty() && IsProfileSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsProfileSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ReadFileText(const std::u16string& fileName, std::u16string& text) {
  std::ifstream file(TextToUtf8(fileName), std::ios::binary);
  if (!file) return false;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text.clear();
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
  } else {
    text = AnsiToText(bytes);
  }
  // The reader works on terminated strings: nothing past a NUL is seen.
  text = text.substr(0, text.find(u'\0'));
  return true;
}

// The value of Key in the first section named Section; false when either is missing, or the
// key's line has no '='.
bool FindValue(std::u16string_view text, std::u16string_view section, std::u16string_view key,
               std::u16string_view& value) {
  bool inSection = section.empty();  // lines before any header belong to a nameless section
  bool searched = false;
  while (!text.empty()) {
    const size_t end = text.find_first_of(u"\r\n");
    std::u16string_view line = TrimProfile(text.substr(0, end));
    text.remove_prefix(end == std::u16string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line[0] == u'[') {
      const size_t close = line.find_last_of(u']');
      if (close != std::u16string_view::npos && close > 0) {
        // Only the first section of a name is searched.
        if (inSection) searched = true;
        inSection = !searched && SameTextAscii(TrimProfile(line.substr(1, close - 1)), section);
        continue;
      }
    }
    if (!inSection) continue;
    const size_t equals = line.find(u'=');
    const std::u16string_view name = TrimProfile(line.substr(0, equals));
    if (!SameTextAscii(name, key)) continue;
    // The first line of the name decides, also when it has no value.
    if (equals == std::u16string_view::npos) return false;
    value = TrimProfile(line.substr(equals + 1));
    return true;
  }
  return false;
}

// The copy into the caller's buffer: one pair of enclosing quotes of one kind goes, and the
// text is cut to the buffer. The closing quote is dropped only when the whole value fits, and
// then as the last character copied, as the system's reader does it.
std::u16string CopyEntry(std::u16string_view value) {
  bool quoted = false;
  if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') &&
      value.back() == value.front()) {
    quoted = true;
    value.remove_prefix(1);
  }
  std::u16string out(value.substr(0, kBufferLength - 1));
  if (quoted && kBufferLength >= value.size()) out.pop_back();
  return out;
}

}  // namespace

std::u16string TIniFile::ReadString(const std::u16string& Section, const std::u16string& Key,
                                    const std::u16string& Default) const {
  // Trailing spaces of the default are dropped, but never its first character.
  std::u16string_view fallback = Default;
  while (fallback.size() > 1 && fallback.back() == u' ') fallback.remove_suffix(1);
  std::u16string text;
  if (!ReadFileText(FFileName, text)) return std::u16string(fallback.substr(0, kBufferLength - 1));
  std::u16string_view value;
  const std::u16string_view key = TrimProfile(Key);
  if (key.empty() || !FindValue(text, TrimProfile(Section), key, value)) value = fallback;
  return CopyEntry(value);
}
