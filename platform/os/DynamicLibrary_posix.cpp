#include <dlfcn.h>

#include "platform/os/DynamicLibrary.h"
#include "platform/os/Text.h"

std::u16string SharedLibraryFileName(const std::u16string& baseName) {
  return u"lib" + baseName + u".so";
}

TLibraryHandle LoadSharedLibrary(const std::u16string& fileName) {
  // RTLD_NOW makes unresolved symbols fail the load rather than a later call.
  return dlopen(TextToUtf8(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
}

TLibraryHandle LoadProgramLibrary(const std::u16string& fileName) {
  return LoadSharedLibrary(fileName);
}

void* SharedLibrarySymbol(TLibraryHandle library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

void FreeSharedLibrary(TLibraryHandle library) {
  if (library) dlclose(library);
}
