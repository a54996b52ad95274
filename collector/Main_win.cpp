// Windows entry: wide arguments; Ctrl+C, Ctrl+Break and closing the console ask the tool to
// stop.
#include <windows.h>

#include <string>
#include <vector>

#include "collector/TarveloCollector.h"

static_assert(sizeof(wchar_t) == 2, "wide arguments are UTF-16 on Windows");

namespace {

HANDLE gStopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(gStopEvent);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  return RunTarveloCollector(args, [] { WaitForSingleObject(gStopEvent, INFINITE); });
}
