// A library planted beside the program under a system DLL's name. Its entry leaves a mark, the
// file named by TARVELO_PLANT_MARK, the moment it is loaded: the loader took the program's
// folder (or the current one) ahead of the system's. The exports that the build adds are
// stubs that fail, so that a program which imports it still starts and the entry runs.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t mark[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"TARVELO_PLANT_MARK", mark, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
