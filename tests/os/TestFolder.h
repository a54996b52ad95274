#pragma once
// A fresh folder in the system's temporary folder for one test, and whole-file reads and
// writes in it, the same on both systems.
#include <filesystem>
#include <string>

#include "platform/os/FileStream.h"
#include "platform/os/Files.h"
#include "platform/os/Guid.h"

class TTestFolder {
 public:
  TTestFolder() {
    TGuid guid;
    CreateGuid(guid);
    FPath = SystemTempPath() + u"tarvelo-os-" + GuidToString(guid) + kPathDelimiter;
    std::filesystem::create_directories(std::filesystem::path(FPath));
  }
  ~TTestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(FPath), ignored);
  }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;

  // The folder, ending with a delimiter.
  const std::u16string& Path() const { return FPath; }
  std::u16string operator/(const std::u16string& name) const { return FPath + name; }

 private:
  std::u16string FPath;
};

inline void WriteWholeFile(const std::u16string& fileName, const std::string& bytes) {
  TFileStream file(fileName, TFileMode::Create);
  file.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

inline std::string ReadWholeFile(const std::u16string& fileName) {
  TFileStream file(fileName, TFileMode::OpenRead);
  std::string bytes;
  char buffer[4096];
  for (int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}
