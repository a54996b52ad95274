#include "app/SingleInstance.h"

#include "platform/os/Win.h"

namespace {

// No namespace prefix: the guard is local to the user's logon session.
const wchar_t kMutexName[] = L"tarvelodownlaoder";

HANDLE gInstanceMutex = nullptr;

}  // namespace

bool IsFirstInstance() {
  gInstanceMutex = CreateMutexW(nullptr, FALSE, kMutexName);
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

void ReleaseInstanceMutex() {
  // Never owned (initial owner false, never waited on), so this fails; kept for its order in
  // the shut-down, and the handle is left to the process's end.
  ReleaseMutex(gInstanceMutex);
}
