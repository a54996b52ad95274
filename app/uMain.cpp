#include "app/uMain.h"

#include <shellapi.h>

#include "analytics/GaTracker.h"
#include "app/CarriedLibrary.h"
#include "app/SystemProbes.h"
#include "installer/ufileDownloader.h"
#include "platform/os/Files.h"
#include "platform/os/Text.h"
#include "platform/os/Tick.h"

namespace {

const std::u16string kCategory = u"MainFeature1";

// Stays loaded until the process ends.
void LoadCarriedOpenSSL() {
  const std::u16string temp = GetTempDirectory();
  // No temporary folder: a bare file name would be written to, and loaded from, wherever the
  // current folder is.
  if (temp.empty()) return;
  const std::u16string crypto = temp + u"libcrypto-1_1.dll";
  TMain::ExtractResourceToFile(u"libcrypto", crypto);
  if (!LoadCarriedLibrary(u"libcrypto", crypto)) return;
  const std::u16string ssl = temp + u"libssl-1_1.dll";
  TMain::ExtractResourceToFile(u"libssl", ssl);
  LoadCarriedLibrary(u"libssl", ssl);
}

// The folder part of Path without its trailing backslash.
std::u16string FolderOf(const std::u16string& Path) {
  std::u16string folder = ExtractFilePath(Path);
  if (!folder.empty()) folder.pop_back();
  return folder;
}

}  // namespace

TMainServices TMainServices::Program() {
  TMainServices s;
  s.TickCount = [] { return TickCount32(); };
  s.SendEvent = [](const std::u16string& Action, const std::u16string& Label) {
    GATracker()->SendEvent(kCategory, Action, Label, 0);
  };
  s.Open = [](const std::u16string& File, const std::u16string& Folder) {
    ShellExecuteW(nullptr, L"Open", WideZ(File), nullptr, WideZ(Folder), SW_SHOW);
  };
  s.EndTracking = [] {
    FreeGATracker();
    Sleep(1000);
  };
  return s;
}

TMain::TMain(TMainServices Services) : TForm(u"MAIN"), FServices(std::move(Services)) {
  BindField(u"img1", img1);
  BindField(u"btnNext", btnNext);
  BindField(u"pb1", pb1);
  BindField(u"btnLanch", btnLanch);
  BindField(u"lblFail", lblFail);
  BindField(u"btnRetry", btnRetry);
  BindField(u"tmr1", tmr1);
  BindField(u"tmr2", tmr2);
  BindHandler(u"FormCreate", [this](TObject* Sender) { FormCreate(Sender); });
  BindHandler(u"FormDestroy", [this](TObject* Sender) { FormDestroy(Sender); });
  BindHandler(u"tmr1Timer", [this](TObject* Sender) { tmr1Timer(Sender); });
  BindHandler(u"tmr2Timer", [this](TObject* Sender) { tmr2Timer(Sender); });
  BindHandler(u"btnNextClick", [this](TObject* Sender) { btnNextClick(Sender); });
  BindHandler(u"btnLanchClick", [this](TObject* Sender) { btnLanchClick(Sender); });
  BindHandler(u"btnRetryClick", [this](TObject* Sender) { btnRetryClick(Sender); });
}

void TMain::FormCreate(TObject*) {
  FStartTick = FServices.TickCount();
  LoadCarriedOpenSSL();
  FInstaller = std::make_unique<TproductInstaller>(FServices.ConfigURL);
  FInstaller->OnProgress = [this](TObject* Sender) { InstallerProgress(Sender); };
  FInstaller->OnFailed = [this](TObject* Sender) { InstallerFailed(Sender); };
}

void TMain::tmr1Timer(TObject*) {
  tmr1->SetEnabled(false);
  if (Application().Terminated()) return;
  // A failed fetch leaves the configuration's defaults in force. A close while it waits
  // cancels it.
  FInstaller->LoadConfig();
  if (Application().Terminated()) return;
  SetCaption(FInstaller->GetProductName());
  btnNextClick(nullptr);
}

void TMain::btnNextClick(TObject*) {
  // Closed: nothing is downloaded or run any more.
  if (Application().Terminated()) return;
  FServices.SendEvent(u"ClickDownload", u"");
  FServices.SendEvent(u"System", GetOSVersionText());
  FServices.SendEvent(u"SystemBit", IntToText(GetSystemBits()));
  pb1->SetVisible(true);
  btnNext->SetVisible(false);
  FInstaller->StartDownload();
}

void TMain::InstallerProgress(TObject*) { ShowProgress(FInstaller->Progress()); }

void TMain::ShowProgress(int32_t Progress) {
  pb1->SetPosition(Progress);
  if (pb1->Position() != 100) return;
  btnLanch->SetVisible(true);
  pb1->SetVisible(false);
  btnNext->SetVisible(false);
  FCountdown = 10;
  tmr2->SetEnabled(true);
}

void TMain::InstallerFailed(TObject*) {
  ShowFailure(FInstaller->FailedStep(), FInstaller->ElevationDeclined());
}

std::u16string TMain::FailureText(TproductInstaller::TFailedStep Step, bool ElevationDeclined) {
  using TStep = TproductInstaller::TFailedStep;
  if (Step == TStep::Download)
    return u"The download did not finish. Check your connection and try again.";
  if (ElevationDeclined)
    return u"The installation needs administrator rights, which were not given.";
  return u"The installation did not finish.";
}

void TMain::ShowFailure(TproductInstaller::TFailedStep Step, bool ElevationDeclined) {
  // Closed meanwhile: the window is on its way out and offers nothing more.
  if (Step == TproductInstaller::TFailedStep::None || Application().Terminated()) return;
  FFailedStep = Step;
  lblFail->SetCaption(FailureText(Step, ElevationDeclined));
  pb1->SetVisible(false);
  lblFail->SetVisible(true);
  btnRetry->SetVisible(true);
  // Enter tries again; a window in the background keeps the focus where it is.
  SetDefaultButton(btnRetry);
  if (GetActiveWindow() == Handle()) SetFocus(btnRetry->Handle());
}

void TMain::btnRetryClick(TObject*) {
  using TStep = TproductInstaller::TFailedStep;
  const TStep step = FFailedStep;
  if (step == TStep::None || Application().Terminated()) return;
  FFailedStep = TStep::None;
  FServices.SendEvent(u"ClickRetry", step == TStep::Download ? u"Download" : u"Install");
  lblFail->SetVisible(false);
  btnRetry->SetVisible(false);
  SetDefaultButton(btnNext);
  // The bar starts where the repeated step starts on the installer's scale.
  pb1->SetPosition(step == TStep::Download ? 0 : 80);
  pb1->SetVisible(true);
  RetryInstaller();
}

void TMain::RetryInstaller() { FInstaller->Retry(); }

void TMain::tmr2Timer(TObject*) {
  if (FCountdown > 0) {
    btnLanch->SetCaption(u"Start Now(" + IntToText(FCountdown) + u")");
    --FCountdown;
    return;
  }
  tmr2->SetEnabled(false);
  btnLanchClick(nullptr);
}

void TMain::btnLanchClick(TObject*) {
  FServices.SendEvent(u"ClickLanch", u"");
  const std::u16string path = FInstaller->GetProductExePath();
  FServices.Open(path, FolderOf(path));
  Close();
}

void TMain::FormDestroy(TObject*) {
  const uint32_t seconds = WholeSeconds(FStartTick, FServices.TickCount());
  FServices.SendEvent(u"CloseInstall", IntToText(seconds));
  FServices.EndTracking();
}

bool TMain::ExtractResourceToFile(const std::u16string& ResourceName,
                                  const std::u16string& FileName) {
  return ::ExtractResourceToFile(ResourceName, FileName);
}

std::u16string TMain::GetOSVersionText() {
  HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<TRtlGetNtVersionNumbers>(
                        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))
                  : nullptr;
  std::u16string text = OSVersionText(fn);
  if (ntdll) FreeLibrary(ntdll);
  return text;
}

int32_t TMain::GetSystemBits() {
  HMODULE kernel = GetModuleHandleW(L"KERNEL32.DLL");
  if (!kernel) kernel = LoadLibraryW(L"KERNEL32.DLL");
  if (!kernel) return 32;
  const auto lookup = [kernel](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(kernel, name));
  };
  return SystemBits(reinterpret_cast<TIsWow64Process>(lookup("IsWow64Process")),
                    reinterpret_cast<TGetNativeSystemInfo>(lookup("GetNativeSystemInfo")));
}
