#include "app/DelayedLibrary.h"

#include <string>

namespace {

HMODULE LoadFromSystemFolder(const wchar_t* Dll) {
  // By name, so that the manifest's side-by-side assemblies (the common controls) still
  // apply, but only from the system folder.
  HMODULE module = LoadLibraryExW(Dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  // A system without the search flags: the full path in the system folder.
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  return LoadLibraryW((std::wstring(folder, n) + L"\\" + Dll).c_str());
}

}  // namespace

void* DelayedEntry(const wchar_t* Dll, const char* Name, void*& Slot) {
  // Each first call loads once more (the count only grows; the DLL stays for the process).
  // A second thread that comes here at the same time finds the same entry, so the race is
  // harmless; an aligned pointer is written whole.
  HMODULE module = LoadFromSystemFolder(Dll);
  if (!module) return nullptr;
  void* fn = reinterpret_cast<void*>(GetProcAddress(module, Name));
  if (fn) Slot = fn;
  return fn;
}
