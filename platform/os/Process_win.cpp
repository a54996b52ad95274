#include <vector>

#include "platform/os/Process.h"
#include "platform/os/Win.h"

#include <objbase.h>
#include <shellapi.h>

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::unique_ptr<TProcess> TProcess::Create(const std::u16string& CommandLine, uint32_t& Error) {
  // CreateProcessW may write into its command line.
  std::vector<wchar_t> buffer(CommandLine.begin(), CommandLine.end());
  // The vector has no terminator of its own, and CreateProcessW reads up to a NUL.
  buffer.push_back(0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  // Without this flag wShowWindow is ignored.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE,
                      NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi)) {
    Error = GetLastError();
    return nullptr;
  }
  // Nothing here uses the thread handle, and keeping it would leak one per start.
  CloseHandle(pi.hThread);
  Error = 0;
  std::unique_ptr<TProcess> process(new TProcess);
  process->FHandle = reinterpret_cast<intptr_t>(pi.hProcess);
  return process;
}

std::unique_ptr<TProcess> TProcess::CreateElevated(const std::u16string& File,
                                                   const std::u16string& Arguments,
                                                   uint32_t& Error) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // NOASYNC: this thread has no message loop for the shell to finish on; FLAG_NO_UI: a failure
  // is reported as a code, never in a box of the shell's.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = reinterpret_cast<const wchar_t*>(File.c_str());
  info.lpParameters = reinterpret_cast<const wchar_t*>(Arguments.c_str());
  info.nShow = SW_HIDE;
  // The shell may hand the verb to its extensions, which want COM on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const BOOL started = ShellExecuteExW(&info);
  Error = started ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    // Only a declined prompt may read as one.
    if (Error == 0) Error = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  // The shell may hand a started program over to one that runs already, with no process of
  // its own to wait on: nothing could tell that setup's outcome.
  if (!info.hProcess) {
    Error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  Error = 0;
  std::unique_ptr<TProcess> process(new TProcess);
  process->FHandle = reinterpret_cast<intptr_t>(info.hProcess);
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
