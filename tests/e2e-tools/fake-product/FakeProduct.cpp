// tarvelo-fake-product: stands in for the installed product in tests. It shows no window; it
// appends one line to its record and ends with exit code 0:
//   started exe=<its own path> cwd=<its working folder> args=<its whole command line>
// The record is the file named by TARVELO_FAKE_PRODUCT_RECORD (a Windows path), else
// fake-product-record.txt in the %TEMP% folder.
#include "tests/e2e-tools/fake-product/FakeRecord.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t exe[32768];
  const DWORD exeLength = GetModuleFileNameW(nullptr, exe, 32768);
  wchar_t cwd[32768];
  const DWORD cwdLength = GetCurrentDirectoryW(32768, cwd);
  const std::u16string line =
      u"started exe=" + std::u16string(reinterpret_cast<const char16_t*>(exe), exeLength) +
      u" cwd=" + std::u16string(reinterpret_cast<const char16_t*>(cwd), cwdLength) + u" args=" +
      CommandLineText();
  AppendUtf8Line(FakeRecordFile(u"TARVELO_FAKE_PRODUCT_RECORD", u"fake-product-record.txt"), line);
  return 0;
}
