#pragma once
// The stored layout of a form: its elements in creation order, each with a kind, a name and
// settings. The layout is UTF-8 text kept as an RCDATA resource:
//
//   tarvelo-layout 1
//   # a comment
//   form Main
//     caption "Install"
//     client 602 387
//   button btnNext
//     bounds 246 337 109 41
//     on-click btnNextClick
//
// An element starts at the beginning of a line ("kind name"); its settings follow on indented
// lines ("key value..."). A value is a decimal number, a quoted text (\" and \\ inside), a
// bare word, or bytes written as $ and hexadecimal digits (a picture's record).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Exception.h"
#include "platform/os/Win.h"

// A layout that cannot be read, or that asks for something the form cannot make.
class ELayoutError : public Exception {
 public:
  using Exception::Exception;
};

struct TLayoutValue {
  enum TKind { Number, Text, Word, Bytes };
  TKind Kind = Number;
  int32_t Int = 0;
  std::u16string Str;  // Text and Word
  std::string Data;    // Bytes
};

struct TLayoutSetting {
  std::u16string Key;
  std::vector<TLayoutValue> Values;
  int32_t Line = 0;
  mutable bool Used = false;
};

// Readers of one element's settings. Each marks the setting it reads as used, so that the
// form can refuse settings that no reader took (a misspelt key would otherwise pass unseen).
// A setting of the wrong shape raises ELayoutError naming the element and the line.
class TLayoutElement {
 public:
  std::u16string Kind;
  std::u16string Name;
  int32_t Line = 0;
  std::vector<TLayoutSetting> Settings;

  bool Has(std::u16string_view Key) const { return Find(Key) != nullptr; }
  // The setting itself, or none, for readers of mixed values.
  const TLayoutSetting* Setting(std::u16string_view Key) const { return Find(Key); }
  int32_t Int(std::u16string_view Key, int32_t Default) const;
  // Exactly Count numbers.
  std::vector<int32_t> Ints(std::u16string_view Key, size_t Count) const;
  bool Bool(std::u16string_view Key, bool Default) const;
  std::u16string Text(std::u16string_view Key, const std::u16string& Default) const;
  // A bare word, such as a handler's name; empty when the setting is missing.
  std::u16string Word(std::u16string_view Key) const;
  // Bare words, any number.
  std::vector<std::u16string> Words(std::u16string_view Key) const;
  // The bytes of a $ value; empty when the setting is missing.
  std::string Bytes(std::u16string_view Key) const;
  // Raises ELayoutError for the first setting that no reader took.
  void CheckAllUsed() const;

  [[noreturn]] void Fail(const TLayoutSetting* Setting, const std::u16string& What) const;

 private:
  const TLayoutSetting* Find(std::u16string_view Key) const;
  const TLayoutSetting& One(std::u16string_view Key, TLayoutValue::TKind Kind) const;
};

struct TLayout {
  std::vector<TLayoutElement> Elements;

  // Raises ELayoutError with the line of the first fault.
  static TLayout Parse(std::string_view Utf8);
  // The RCDATA resource Name of Module (none: the program's own).
  static TLayout FromResource(const std::u16string& Name, HMODULE Module = nullptr);
};
