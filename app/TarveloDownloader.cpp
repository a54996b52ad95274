// The process entry of TarveloDownloader.exe. No command-line arguments are read, and the exit
// code is 0 whichever way the run goes.
#include <TarveloSettings.h>

#include <optional>

#include "analytics/GaTracker.h"
#include "app/SingleInstance.h"
#include "app/uMain.h"
#include "imaging/GPGraphics.h"
#include "platform/os/Socket.h"
#include "platform/ui/Forms.h"

namespace {

// Before anything loads a library: the system's DLLs come from the system folder alone, never
// from the program's folder (usually Downloads) or the current one. Ours is loaded by its full
// path. Systems without SetDefaultDllDirectories at least leave out the current folder.
void RestrictLibrarySearch() {
  using TSetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
  const auto setDefault = reinterpret_cast<TSetDefaultDllDirectories>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (!setDefault || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

void Run() {
  if (!IsFirstInstance()) return;
  GATracker()->Start(kTarveloTrackingID, u"80001", u"Tarvelo Downloader", u"1.0.0.1");
  Application().CreateForm<TMain>();
  Application().Run();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  RestrictLibrarySearch();
  Application().Initialize();
  // The banner is read from the layout through the PNG class, so the picture classes are
  // registered before the window is made, and stay so until it has gone.
  std::optional<TGPGraphicsSession> graphics;
  try {
    graphics.emplace();
  } catch (const Exception&) {
    // Without GDI+ the layout cannot read the banner, and the window's creation shows why.
  }
  try {
    SocketsStartup();
  } catch (const ESocketError&) {
    // Without sockets the hits fail as network failures do; the install goes on.
  }
  Application().Call(Run);
  ReleaseInstanceMutex();
  // The window goes (FormDestroy: the close-down hit, the tracker's stop hit, the grace
  // period) before the tracker module's own clean-up at exit.
  Application().DestroyForms();
  return 0;
}
