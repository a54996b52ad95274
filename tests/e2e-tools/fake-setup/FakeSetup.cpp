// tarvelo-fake-setup: stands in for the product's downloaded setup program in tests. It shows
// no window, and understands the switches that the installer gives a silent setup:
//   /VERYSILENT /NOPAGE /DIR=<folder> /LOG=<file>   (values may be quoted; names in any case)
// Each run appends its command line, exactly as it came, as one UTF-8 line to its record.
// With /VERYSILENT and /DIR= it installs: it makes the folder with its parents, writes the
// fake product into it, and registers the uninstall entry
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<product>_is1
// with InstallLocation (the folder, with a trailing backslash) and DisplayName, in the 32-bit
// view. /LOG= gets a few lines on what it did.
//
// The installer's command line is fixed, so tests steer it through the environment:
//   TARVELO_FAKE_SETUP_RECORD   the record file (a Windows path); default
//                               fake-setup-record.txt in the %TEMP% folder
//   TARVELO_FAKE_SETUP_ARGS     a file that each run replaces with its arguments as
//                               CommandLineToArgvW gives them (the C runtime's rules), the
//                               program's name left out, one UTF-8 line each; none when unset
//   TARVELO_FAKE_SETUP_PRODUCT  the product name of the uninstall entry; default
//                               "Tarvelo Downloader"
//   TARVELO_FAKE_PRODUCT_NAME   the file name of the installed product; default
//                               "Tarvelodownloader.exe"
//   TARVELO_FAKE_SETUP_WAIT_MS  milliseconds to wait before installing; default 0
//   TARVELO_FAKE_SETUP_EXIT     the exit code of an install (decimal); default 0
// Exit codes: 2 when /VERYSILENT or /DIR= is missing (a real setup would show its pages),
// 1 when the install fails, else TARVELO_FAKE_SETUP_EXIT.
// clang-format off
#include "tests/e2e-tools/fake-product/FakeRecord.h"
#include <shellapi.h>
// clang-format on

#include <vector>

#include "tests/e2e-tools/fake-setup/FakeSetupResource.h"

namespace {

std::u16string EnvOr(const std::u16string& name, const std::u16string& fallback) {
  const std::u16string value = GetEnvVar(name);
  return value.empty() ? fallback : value;
}

struct TSwitches {
  bool verySilent = false, noPage = false, hasDir = false, hasLog = false;
  std::u16string dir, log;
};

// The arguments as CommandLineToArgvW splits them, the program's name left out: quotes inside
// a word are gone by then.
std::vector<std::u16string> Arguments() {
  std::vector<std::u16string> words;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i)
    words.push_back(reinterpret_cast<const char16_t*>(argv[i]));
  LocalFree(argv);
  return words;
}

void RecordArguments(const std::vector<std::u16string>& words) {
  const std::u16string file = GetEnvVar(u"TARVELO_FAKE_SETUP_ARGS");
  if (file.empty()) return;
  HANDLE h = CreateFileW(WideZ(file), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  CloseHandle(h);
  for (const std::u16string& word : words) AppendUtf8Line(file, word);
}

TSwitches ParseSwitches(const std::vector<std::u16string>& words) {
  TSwitches s;
  for (const std::u16string& word : words) {
    const size_t equals = word.find(u'=');
    const std::u16string name =
        AsciiUpperCase(equals == std::u16string::npos ? word : word.substr(0, equals + 1));
    if (name == u"/VERYSILENT") {
      s.verySilent = true;
    } else if (name == u"/NOPAGE") {
      s.noPage = true;
    } else if (name == u"/DIR=") {
      s.hasDir = true;
      s.dir = word.substr(5);
    } else if (name == u"/LOG=") {
      s.hasLog = true;
      s.log = word.substr(5);
    }
  }
  return s;
}

class TLog {
 public:
  explicit TLog(const TSwitches& s) : FFile(s.hasLog ? s.log : std::u16string()) {
    if (!FFile.empty()) {
      // A new log for every run, as a real setup starts one.
      HANDLE h = CreateFileW(WideZ(FFile), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  void Line(const std::u16string& text) {
    if (!FFile.empty()) AppendUtf8Line(FFile, text);
  }

 private:
  std::u16string FFile;
};

bool WriteProduct(const std::u16string& fileName) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(kFakeProductResource), RT_RCDATA);
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = found ? SizeofResource(nullptr, found) : 0;
  if (!bytes || size == 0) return false;
  HANDLE file = CreateFileW(WideZ(fileName), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes, size, &written, nullptr) && written == size;
  return CloseHandle(file) && ok;
}

bool SetString(HKEY key, const wchar_t* name, const std::u16string& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        (value.size() + 1) * sizeof(char16_t)) == ERROR_SUCCESS;
}

bool Register(const std::u16string& product, const std::u16string& location) {
  const std::u16string path =
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product + u"_is1";
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, WideZ(path), 0, nullptr, 0,
                      KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const bool ok =
      SetString(key, L"InstallLocation", location) && SetString(key, L"DisplayName", product);
  RegCloseKey(key);
  return ok;
}

int Install(const TSwitches& s, TLog& log) {
  const int32_t waitMs = StrToIntDef(GetEnvVar(u"TARVELO_FAKE_SETUP_WAIT_MS"), 0);
  if (waitMs > 0) {
    log.Line(u"Waiting " + IntToText(waitMs) + u" ms");
    Sleep(waitMs);
  }
  const std::u16string folder = IncludeTrailingPathDelimiter(s.dir);
  if (!ForceDirectories(s.dir)) {
    log.Line(u"Cannot create the folder " + s.dir + u": error " + IntToText(LastOSError()));
    return 1;
  }
  const std::u16string exe = folder + EnvOr(u"TARVELO_FAKE_PRODUCT_NAME", u"Tarvelodownloader.exe");
  if (!WriteProduct(exe)) {
    log.Line(u"Cannot write " + exe + u": error " + IntToText(GetLastError()));
    return 1;
  }
  log.Line(u"Installed " + exe);
  const std::u16string product = EnvOr(u"TARVELO_FAKE_SETUP_PRODUCT", u"Tarvelo Downloader");
  if (!Register(product, folder)) {
    log.Line(u"Cannot register " + product);
    return 1;
  }
  log.Line(u"Registered " + product + u"_is1 at " + folder);
  return StrToIntDef(GetEnvVar(u"TARVELO_FAKE_SETUP_EXIT"), 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  AppendUtf8Line(FakeRecordFile(u"TARVELO_FAKE_SETUP_RECORD", u"fake-setup-record.txt"),
                 CommandLineText());
  const std::vector<std::u16string> words = Arguments();
  RecordArguments(words);
  const TSwitches s = ParseSwitches(words);
  TLog log(s);
  log.Line(u"Fake setup started: " + CommandLineText());
  if (!s.verySilent || !s.hasDir || s.dir.empty()) {
    log.Line(u"Not silent or no folder: a real setup would show its pages");
    return 2;
  }
  log.Line(u"Install folder: " + s.dir);
  const int code = Install(s, log);
  log.Line(u"Exit code " + IntToText(code));
  return code;
}
