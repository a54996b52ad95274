// debug-talker EXIT_CODE [--crash | --hang] [ARGS...]: the program that the debug runner's
// test runs. It writes debugger-output lines (wide with non-ASCII text, narrow, one message of
// two lines, one line per argument), catches a C++ exception and a system exception that its
// own handler must see, pauses, and ends with EXIT_CODE, with an exception nobody handles
// (--crash), or only after a minute (--hang).
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/os/Win.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace {

constexpr DWORD kHandledCode = 0xE0545601;
constexpr DWORD kUnhandledCode = 0xE0545642;
bool handlerSawIt = false;

// A handler of the program's own: it runs only when the debugger passes the exception on.
LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != kHandledCode) return EXCEPTION_CONTINUE_SEARCH;
  handlerSawIt = true;
  return EXCEPTION_CONTINUE_EXECUTION;
}

void Say(const std::wstring& text) { OutputDebugStringW(text.c_str()); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const int exitCode = argc > 1 ? _wtoi(argv[1]) : 0;
  bool crash = false, hang = false;

  Say(L"talker start");
  Say(L"Gr\u00fc\u00dfe \u00d6lfa\u00df \u2013 \u20ac\n");
  Say(L"\u65e5\u672c\u8a9e");
  OutputDebugStringA("narrow line");
  Say(L"first of two\r\nsecond of two\n");
  for (int i = 2; i < argc; ++i) {
    if (std::wstring(argv[i]) == L"--crash") crash = true;
    if (std::wstring(argv[i]) == L"--hang") hang = true;
    Say(L"arg=<" + std::wstring(argv[i]) + L">");
  }
  try {
    throw std::runtime_error("thrown");
  } catch (const std::exception& e) {
    Say(L"caught " + std::wstring(e.what(), e.what() + strlen(e.what())));
  }
  AddVectoredExceptionHandler(1, Handler);
  RaiseException(kHandledCode, 0, 0, nullptr);
  Say(handlerSawIt ? L"handler ran" : L"handler skipped");
  Sleep(300);
  Say(L"after pause");
  if (hang) Sleep(60000);
  if (crash) RaiseException(kUnhandledCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  Say(L"talker end");
  LocalFree(argv);
  return exitCode;
}
