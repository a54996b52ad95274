/*
 * One static record is filled under a once flag and read without a lock, so a thread goes through
 * the load before reading it.
 */
#include "net/transport/SSLInterface.h"

#include <mutex>

namespace {

TSSLInterface gInterface;
std::once_flag gLoaded;

}  // namespace

const TSSLInterface& SSLInterface() { return gInterface; }

void LoadSSLInterface() {
  std::call_once(gLoaded, [] {
    gInterface.Module = LoadProgramLibrary(SharedLibraryFileName(u"SSL"));
    if (!gInterface.Module) return;
    gInterface.Entry = reinterpret_cast<TCreateSSLInterface>(
        SharedLibrarySymbol(gInterface.Module, "CreateSSLInterface"));
    if (gInterface.Entry) gInterface.Entry(&gInterface.Table);
  });
}

void InitSSLInterface() {
  LoadSSLInterface();
  // Outside the once guard: runs on every call.
  if (gInterface.Table.LibraryInit) gInterface.Table.LibraryInit();
}

void UnloadSSLInterface() {
  if (!gInterface.Module) return;
  FreeSharedLibrary(gInterface.Module);
  // Leaves no slot pointing into the released library; gLoaded stays set, so a later load keeps
  // the record empty.
  gInterface = TSSLInterface{};
}
