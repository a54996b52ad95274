/*
 * Wraps LoadLibraryW, GetProcAddress and FreeLibrary, carrying the module handle as a plain
 * pointer; lookup gives null and release does nothing for the null handle of a failed load.
 */
#include "platform/os/DynamicLibrary.h"
#include "platform/os/Win.h"

std::u16string SharedLibraryFileName(const std::u16string& baseName) { return baseName + u".dll"; }

TLibraryHandle LoadSharedLibrary(const std::u16string& fileName) {
  return reinterpret_cast<TLibraryHandle>(LoadLibraryW(WideZ(fileName)));
}

void* SharedLibrarySymbol(TLibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(TLibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}
