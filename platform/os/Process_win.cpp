#include <vector>

#include "platform/os/Process.h"
#include "platform/os/Win.h"

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::unique_ptr<TProcess> TProcess::Create(const std::u16string& CommandLine, uint32_t& Error) {
  // CreateProcessW may write into its command line.
  std::vector<wchar_t> buffer(CommandLine.begin(), CommandLine.end());
  buffer.push_back(0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE,
                      NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi)) {
    Error = GetLastError();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  Error = 0;
  std::unique_ptr<TProcess> process(new TProcess);
  process->FHandle = reinterpret_cast<intptr_t>(pi.hProcess);
  return process;
}

// Closing the handle leaves the process running.
TProcess::~TProcess() { CloseHandle(H(FHandle)); }

TWaitResult TProcess::Wait(uint32_t Ms) {
  switch (WaitForSingleObject(H(FHandle), Ms)) {
    case WAIT_OBJECT_0: {
      DWORD code = 0;
      if (!FEnded) {
        FExitKnown = GetExitCodeProcess(H(FHandle), &code);
        FExitCode = code;
      }
      FEnded = true;
      return TWaitResult::Ended;
    }
    case WAIT_TIMEOUT:
      return TWaitResult::Running;
    default:
      return TWaitResult::Failed;
  }
}

bool TProcess::ExitCode(uint32_t& Code) {
  if (!FEnded && Wait(0) != TWaitResult::Ended) return false;
  if (!FExitKnown) return false;
  Code = FExitCode;
  return true;
}
