#pragma once
// A reader of INI files in the system's profile-string format. Opening reads nothing: every
// read goes to the file anew, so a file written after the reader was made is seen.
#include <string>

#include "platform/os/Object.h"

class TIniFile : public TObject {
 public:
  explicit TIniFile(std::u16string fileName) : FFileName(std::move(fileName)) {}

  // The value of Key in Section, or Default when the file, the section or the key is missing.
  // Names match without regard to case; blanks around the value are dropped and one pair of
  // enclosing quotes is removed; a key with an empty value gives the empty text; a value is
  // cut to 2047 characters. A file without a UTF-16 byte-order mark is read in the system's
  // 8-bit code page. On Windows this is GetPrivateProfileStringW itself.
  std::u16string ReadString(const std::u16string& Section, const std::u16string& Key,
                            const std::u16string& Default) const;

  const std::u16string& FileName() const { return FFileName; }

 private:
  std::u16string FFileName;
};
