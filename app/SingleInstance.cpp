#include "app/SingleInstance.h"

namespace {

// No namespace prefix: the guard is local to the user's logon session.
const wchar_t kMutexName[] = L"tarvelodownlaoder";

HANDLE gInstanceMutex = nullptr;

}  // namespace

bool AnotherInstanceHolds(HANDLE Mutex, DWORD LastError) {
  if (Mutex) return LastError == ERROR_ALREADY_EXISTS;
  return LastError == ERROR_ACCESS_DENIED;
}

bool IsFirstInstance() {
  gInstanceMutex = CreateMutexW(nullptr, FALSE, kMutexName);
  return !AnotherInstanceHolds(gInstanceMutex, GetLastError());
}

void ReleaseInstanceMutex() {
  // Never owned (initial owner false, never waited on), so this fails; kept for its order in
  // the shut-down, and the handle is left to the process's end.
  if (gInstanceMutex) ReleaseMutex(gInstanceMutex);
}
