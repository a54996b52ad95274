/*
 * Turns the text of a stored layout into elements with settings, and hands the settings out by key
 * and type. Parse cuts the text into lines, Values splits a line into typed values, and
 * indentation decides whether they open an element or add a setting to the last one opened. The
 * readers then look settings up through Find, which marks them as used, so CheckAllUsed must come
 * after the readers have run. Faults from parsing and from reading end in FailAt, which puts the
 * line number in front of the message.
 */
#include "platform/ui/Layout.h"

#include "platform/os/Text.h"

namespace {

constexpr std::string_view kHeader = "tarvelo-layout 1";

[[noreturn]] void FailAt(int32_t line, const std::u16string& what) {
  throw ELayoutError(u"Layout line " + IntToText(line) + u": " + what);
}

bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsWordChar(char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Splits one line into its values; the line's first word (kind or key) included.
std::vector<TLayoutValue> Values(std::string_view line, int32_t lineNo) {
  std::vector<TLayoutValue> values;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    TLayoutValue value;
    const char c = line[i];
    if (c == '"') {
      std::string text;
      ++i;
      while (true) {
        // Text cannot run on to the next line, as this sees one line at a time.
        if (i == line.size()) FailAt(lineNo, u"text without its closing quote");
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i == line.size() || (line[i] != '"' && line[i] != '\\'))
            FailAt(lineNo, u"only \\\" and \\\\ may follow a backslash");
        }
        // Plain and escaped characters both end up here, as the backslash has been stepped over:
        // "a\"b" is stored as a"b. Bytes are gathered raw and converted once after the loop, so a
        // UTF-8 character of several bytes stays whole.
        text += line[i++];
      }
      ++i;
      value.Kind = TLayoutValue::Text;
      value.Str = Utf8ToText(text);
    } else if (c == '$') {
      const size_t start = ++i;
      while (i < line.size() && HexDigitValue(char16_t(uint8_t(line[i]))) >= 0) ++i;
      // Two digits make one byte, so $4F0A gives 0x4F and 0x0A, while $4F0 is refused. A $ alone
      // passes as zero bytes.
      if ((i - start) % 2 != 0) FailAt(lineNo, u"bytes with an odd count of digits");
      value.Kind = TLayoutValue::Bytes;
      value.Data.reserve((i - start) / 2);
      for (size_t k = start; k < i; k += 2) {
        value.Data +=
            char(HexDigitValue(char16_t(line[k])) << 4 | HexDigitValue(char16_t(line[k + 1])));
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Steps over the minus or the first digit, so a minus can stand only in front: "1-2" stops
      // after the 1 and fails the blank check below.
      const size_t start = i++;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (!TryStrToInt(line.substr(start, i - start), value.Int))
        FailAt(lineNo, u"not a number: " + AsciiToText(line.substr(start, i - start)));
      value.Kind = TLayoutValue::Number;
    } else if (IsWordStart(c)) {
      const size_t start = i;
      while (i < line.size() && IsWordChar(line[i])) ++i;
      value.Kind = TLayoutValue::Word;
      value.Str = AsciiToText(line.substr(start, i - start));
    } else {
      FailAt(lineNo, u"unexpected character '" + AsciiToText(line.substr(i, 1)) + u"'");
    }
    // Values are separated by blanks: "12ab" or "\"a\"b" is one fault, not two values.
    if (i < line.size() && !IsSpace(line[i])) FailAt(lineNo, u"values must be separated by blanks");
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

// Builds the layout in one pass and throws at the first fault, so a caller never gets a half-read
// layout. A header with no elements after it gives an empty layout, not an error.
TLayout TLayout::Parse(std::string_view Utf8) {
  TLayout layout;
  int32_t lineNo = 0;
  size_t pos = 0;
  bool headerSeen = false;
  while (pos < Utf8.size()) {
    size_t end = Utf8.find('\n', pos);
    if (end == std::string_view::npos) end = Utf8.size();
    std::string_view line = Utf8.substr(pos, end - pos);
    // For a last line without a newline this is one past the size, which ends the loop.
    pos = end + 1;
    // Counts blank and comment lines too, so that reported numbers match the text as an editor
    // shows it.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = TrimLeft(line);
    if (content.empty() || content.front() == '#') continue;
    if (!headerSeen) {
      // Blanks after the header are allowed, but not before it, as the line is trimmed only on the
      // right.
      if (TrimRight(line) != kHeader) FailAt(lineNo, u"not a layout (no \"tarvelo-layout 1\")");
      headerSeen = true;
      continue;
    }
    std::vector<TLayoutValue> values = Values(line, lineNo);
    if (values.front().Kind != TLayoutValue::Word) FailAt(lineNo, u"a line starts with a word");
    if (!IsSpace(line.front())) {
      if (values.size() != 2 || values[1].Kind != TLayoutValue::Word)
        FailAt(lineNo, u"an element is written as its kind and its name");
      TLayoutElement element;
      element.Kind = values[0].Str;
      element.Name = values[1].Str;
      element.Line = lineNo;
      // Names clash without regard to ASCII case, so btnNext and BTNNEXT cannot both exist.
      // Setting keys, further down, are compared exactly.
      for (const TLayoutElement& other : layout.Elements) {
        if (SameTextAscii(other.Name, element.Name))
          FailAt(lineNo, u"a second element named " + element.Name);
      }
      layout.Elements.push_back(std::move(element));
      continue;
    }
    if (layout.Elements.empty()) FailAt(lineNo, u"a setting before any element");
    TLayoutSetting setting;
    setting.Key = values.front().Str;
    // A key with nothing after it is stored with no values; whether that is acceptable is left to
    // the reader that takes it.
    setting.Values.assign(values.begin() + 1, values.end());
    setting.Line = lineNo;
    TLayoutElement& element = layout.Elements.back();
    for (const TLayoutSetting& other : element.Settings) {
      if (other.Key == setting.Key) FailAt(lineNo, u"a second setting " + setting.Key);
    }
    element.Settings.push_back(std::move(setting));
  }
  if (!headerSeen) throw ELayoutError(u"Layout is empty");
  return layout;
}

TLayout TLayout::FromResource(const std::u16string& Name, HMODULE Module) {
  std::string_view bytes;
  // The view is needed only during Parse, as the layout keeps strings of its own.
  if (!ResourceBytes(Module, WideZ(Name), reinterpret_cast<LPCWSTR>(RT_RCDATA), bytes)) {
    throw ELayoutError(u"No layout resource " + Name);
  }
  return Parse(bytes);
}

// Reports the setting's line when there is one, else the line where the element starts, as for a
// missing setting.
void TLayoutElement::Fail(const TLayoutSetting* Setting, const std::u16string& What) const {
  FailAt(Setting ? Setting->Line : Line, Name + u": " + What);
}

// Marks what it finds, so even a mere Has counts as reading the setting. The pointer points into
// Settings and holds only until that vector changes.
const TLayoutSetting* TLayoutElement::Find(std::u16string_view Key) const {
  for (const TLayoutSetting& s : Settings) {
    if (s.Key == Key) {
      s.Used = true;
      return &s;
    }
  }
  return nullptr;
}

// Demands exactly one value of the given kind. The key must exist: callers test Has first, because
// the result of Find is used unchecked.
const TLayoutSetting& TLayoutElement::One(std::u16string_view Key, TLayoutValue::TKind Kind) const {
  const TLayoutSetting* s = Find(Key);
  // Indexed by TKind, so the order must follow the enum.
  static const char16_t* const kNames[] = {u"a number", u"a quoted text", u"a word", u"bytes"};
  if (s->Values.size() != 1 || s->Values[0].Kind != Kind)
    Fail(s, std::u16string(Key) + u" takes " + kNames[Kind]);
  return *s;
}

int32_t TLayoutElement::Int(std::u16string_view Key, int32_t Default) const {
  return Has(Key) ? One(Key, TLayoutValue::Number).Values[0].Int : Default;
}

std::vector<int32_t> TLayoutElement::Ints(std::u16string_view Key, size_t Count) const {
  const TLayoutSetting* s = Find(Key);
  if (!s) Fail(nullptr, u"the setting " + std::u16string(Key) + u" is missing");
  std::vector<int32_t> ints;
  for (const TLayoutValue& v : s->Values) {
    if (v.Kind != TLayoutValue::Number) break;
    ints.push_back(v.Int);
  }
  // The second test catches extra values that are not numbers: with Count 4, "1 2 3 4 x" gives
  // four numbers but five values.
  if (ints.size() != Count || s->Values.size() != Count)
    Fail(s, std::u16string(Key) + u" takes " + IntToText(int64_t(Count)) + u" numbers");
  return ints;
}

// The words are matched exactly, so True is refused. No return follows Fail because it never
// returns.
bool TLayoutElement::Bool(std::u16string_view Key, bool Default) const {
  if (!Has(Key)) return Default;
  const TLayoutSetting& s = One(Key, TLayoutValue::Word);
  if (s.Values[0].Str == u"true") return true;
  if (s.Values[0].Str == u"false") return false;
  Fail(&s, std::u16string(Key) + u" takes true or false");
}

// The default stands in for a missing setting only; a setting written as "" gives an empty text.
std::u16string TLayoutElement::Text(std::u16string_view Key, const std::u16string& Default) const {
  return Has(Key) ? One(Key, TLayoutValue::Text).Values[0].Str : Default;
}

std::u16string TLayoutElement::Word(std::u16string_view Key) const {
  return Has(Key) ? One(Key, TLayoutValue::Word).Values[0].Str : std::u16string();
}

// A missing setting and a key without values both give an empty list.
std::vector<std::u16string> TLayoutElement::Words(std::u16string_view Key) const {
  std::vector<std::u16string> words;
  const TLayoutSetting* s = Find(Key);
  if (!s) return words;
  for (const TLayoutValue& v : s->Values) {
    if (v.Kind != TLayoutValue::Word) Fail(s, std::u16string(Key) + u" takes names only");
    words.push_back(v.Str);
  }
  return words;
}

std::string TLayoutElement::Bytes(std::u16string_view Key) const {
  return Has(Key) ? One(Key, TLayoutValue::Bytes).Values[0].Data : std::string();
}

// Reports a setting at its own line, and stops at the first one still unmarked. Calling it before
// the readers are done would refuse valid settings.
void TLayoutElement::CheckAllUsed() const {
  for (const TLayoutSetting& s : Settings) {
    if (!s.Used) Fail(&s, u"a " + Kind + u" has no setting " + s.Key);
  }
}
