// tarvelo-debug-runner [--out FILE] [--timeout SECONDS] -- PROGRAM [ARGS...]
// Runs PROGRAM as the only process it debugs and writes each of its debugger-output lines as
// "<ms since start> <text>" in UTF-8, one per line, to FILE (else standard output). Its exit
// code is the program's; its own failures use codes a test would not mistake for one:
// 125 bad arguments, 126 the output file cannot be made, 127 the program cannot start,
// 124 the program was ended after the time-out.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/Text.h"
#include "platform/os/Win.h"

namespace {

constexpr int kExitUsage = 125;
constexpr int kExitOutput = 126;
constexpr int kExitStart = 127;
constexpr int kExitTimeout = 124;

void Complain(const std::u16string& text) {
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), "tarvelo-debug-runner: " + TextToUtf8(text) + "\n");
}

// One argument as CommandLineToArgvW and the C runtime split it back: quoted when it is empty
// or holds a blank or a quote, with the backslashes before a quote (or the closing quote)
// doubled.
std::u16string QuoteArgument(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) return arg;
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, u'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, u'\\');
  return quoted + u"\"";
}

// The debuggee's string at Address: read a page at a time, since the string may end just
// before memory that cannot be read, up to its terminating zero or a bound.
std::u16string ReadDebugString(HANDLE process, uintptr_t address, bool wide) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kLimit = 1 << 20;
  std::string bytes;
  const size_t unit = wide ? 2 : 1;
  while (bytes.size() < kLimit) {
    char chunk[kPage];
    const size_t want = kPage - (address & (kPage - 1));
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(address), chunk, want, &got) ||
        got == 0)
      break;
    bytes.append(chunk, got);
    address += got;
    bool ended = false;
    for (size_t i = bytes.size() - got - (bytes.size() - got) % unit; i + unit <= bytes.size();
         i += unit) {
      if (bytes[i] == 0 && (unit == 1 || bytes[i + 1] == 0)) {
        bytes.resize(i);
        ended = true;
        break;
      }
    }
    if (ended) break;
  }
  if (!wide) return AnsiToText(bytes);
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                    static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return text;
}

class TLineWriter {
 public:
  explicit TLineWriter(HANDLE handle) : FHandle(handle), FStart(GetTickCount64()) {}

  // One output line per line of the message; the line end that closes most messages makes
  // no empty line of its own.
  void Message(std::u16string text) {
    const std::string ms = std::to_string(GetTickCount64() - FStart);
    if (!text.empty() && text.back() == u'\n') text.pop_back();
    if (!text.empty() && text.back() == u'\r') text.pop_back();
    size_t begin = 0;
    std::string out;
    for (;;) {
      const size_t end = text.find(u'\n', begin);
      std::u16string_view line(text.data() + begin,
                               (end == std::u16string::npos ? text.size() : end) - begin);
      if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
      out += ms + " " + TextToUtf8(line) + "\n";
      if (end == std::u16string::npos) break;
      begin = end + 1;
    }
    WriteAll(FHandle, out);
  }

 private:
  HANDLE FHandle;
  ULONGLONG FStart;
};

// The wide form reports OutputDebugStringW's own text on systems that have it; the older
// one gets it converted to the code page.
using WaitForDebugEventFn = BOOL(WINAPI*)(LPDEBUG_EVENT, DWORD);

WaitForDebugEventFn DebugEventWaiter() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel ? reinterpret_cast<WaitForDebugEventFn>(
                         reinterpret_cast<void*>(GetProcAddress(kernel, "WaitForDebugEventEx")))
                   : nullptr;
  return fn ? fn : WaitForDebugEvent;
}

int Usage() {
  Complain(u"usage: tarvelo-debug-runner [--out FILE] [--timeout SECONDS] -- PROGRAM [ARGS...]");
  return kExitUsage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::u16string outFile;
  int timeoutSeconds = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::u16string arg = FromWide(argv[i]);
    if (arg == u"--") {
      ++i;
      break;
    }
    if (arg == u"--out" && i + 1 < argc) {
      outFile = FromWide(argv[++i]);
    } else if (arg == u"--timeout" && i + 1 < argc) {
      if (!TryStrToInt(FromWide(argv[++i]), timeoutSeconds) || timeoutSeconds <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  std::u16string commandLine;
  for (int k = i; k < argc; ++k) {
    if (k > i) commandLine += u' ';
    commandLine += QuoteArgument(FromWide(argv[k]));
  }

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!outFile.empty()) {
    out = CreateFileW(WideZ(outFile), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      Complain(u"cannot create " + outFile + u": error " + IntToText(GetLastError()));
      return kExitOutput;
    }
  }
  TLineWriter writer(out);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(0);
  // The program shares this console and its standard handles.
  if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, nullptr, &startup, &info)) {
    Complain(u"cannot start " + commandLine + u": error " + IntToText(GetLastError()));
    return kExitStart;
  }

  const WaitForDebugEventFn waitForEvent = DebugEventWaiter();
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutSeconds) * 1000;
  bool initialBreakpoint = true;
  bool terminated = false;
  DWORD exitCode = 0;
  HANDLE process = info.hProcess;
  for (bool running = true; running;) {
    DEBUG_EVENT event{};
    if (!waitForEvent(&event, 100)) {
      if (timeoutSeconds > 0 && !terminated && GetTickCount64() >= deadline) {
        Complain(u"the program runs longer than " + IntToText(timeoutSeconds) + u" s: ending it");
        TerminateProcess(process, kExitTimeout);
        terminated = true;
      }
      continue;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case OUTPUT_DEBUG_STRING_EVENT: {
        const OUTPUT_DEBUG_STRING_INFO& s = event.u.DebugString;
        writer.Message(ReadDebugString(process, reinterpret_cast<uintptr_t>(s.lpDebugStringData),
                                       s.fUnicode != 0));
        break;
      }
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_DEBUG_INFO& e = event.u.Exception;
        // The loader's breakpoint is ours to swallow; every other exception goes back to the
        // program, whose own handlers decide, as without a debugger.
        if (initialBreakpoint && e.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
          initialBreakpoint = false;
        } else {
          status = DBG_EXCEPTION_NOT_HANDLED;
          if (!e.dwFirstChance) {
            char code[16];
            wsprintfA(code, "0x%08lX", e.ExceptionRecord.ExceptionCode);
            Complain(u"unhandled exception " + AsciiToText(code) + u" in the program");
          }
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        exitCode = event.u.ExitProcess.dwExitCode;
        running = false;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  if (!outFile.empty()) CloseHandle(out);
  return terminated ? kExitTimeout : static_cast<int>(exitCode);
}
