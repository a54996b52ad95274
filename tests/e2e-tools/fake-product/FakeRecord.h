#pragma once
// The record files of the fake setup and the fake product: one UTF-8 line appended per run,
// to the file an environment variable names, else to a file of the given name in %TEMP%.
#include <string>

#include "platform/os/Files.h"
#include "platform/os/Text.h"
#include "platform/os/Win.h"

inline std::u16string FakeRecordFile(const std::u16string& variable,
                                     const std::u16string& defaultName) {
  std::u16string file = GetEnvVar(variable);
  if (!file.empty()) return file;
  std::u16string temp = GetEnvVar(u"TEMP");
  if (temp.empty()) temp = SystemTempPath();
  return IncludeTrailingPathDelimiter(temp) + defaultName;
}

// Appends text and a line end; false when the file cannot be written.
inline bool AppendUtf8Line(const std::u16string& fileName, const std::u16string& text) {
  HANDLE file = CreateFileW(WideZ(fileName), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string bytes = TextToUtf8(text) + "\r\n";
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), bytes.size(), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

inline std::u16string CommandLineText() {
  return reinterpret_cast<const char16_t*>(GetCommandLineW());
}
