// The child of the process tests: process-child RECORD EXIT_CODE SLEEP_MS [WORDS...]
// Writes to RECORD, in UTF-8, one line per word after the program's path (on Windows first
// the command line exactly as it came), then sleeps and ends with EXIT_CODE. It has no window.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/FileStream.h"
#include "platform/os/Text.h"

namespace {
int Run(const std::u16string* commandLine, const std::vector<std::u16string>& args) {
  if (args.size() < 4) return 100;
  std::string record;
  if (commandLine) record += TextToUtf8(*commandLine) + "\n";
  for (size_t i = 1; i < args.size(); ++i) record += TextToUtf8(args[i]) + "\n";
  {
    TFileStream file(args[1], TFileMode::Create);
    file.Write(record.data(), static_cast<int32_t>(record.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(StrToIntDef(args[3], 0)));
  return StrToIntDef(args[2], 101);
}
}  // namespace

#ifdef _WIN32
// clang-format off
#include "platform/os/Win.h"
#include <shellapi.h>
// clang-format on

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::u16string line(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  LocalFree(argv);
  return Run(&line, args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8ToText(argv[i]));
  return Run(nullptr, args);
}
#endif
