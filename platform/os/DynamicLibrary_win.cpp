#include "platform/os/DynamicLibrary.h"
#include "platform/os/Win.h"

std::u16string SharedLibraryFileName(const std::u16string& baseName) { return baseName + u".dll"; }

TLibraryHandle LoadSharedLibrary(const std::u16string& fileName) {
  return reinterpret_cast<TLibraryHandle>(LoadLibraryW(WideZ(fileName)));
}

TLibraryHandle LoadProgramLibrary(const std::u16string& fileName) {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n =
        GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), DWORD(path.size()));
    if (n == 0 || path.size() >= 32768) return nullptr;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return nullptr;
  path.resize(slash + 1);
  path += fileName;
  return reinterpret_cast<TLibraryHandle>(LoadLibraryExW(WideZ(path), nullptr, 0));
}

void* SharedLibrarySymbol(TLibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(TLibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}
