#include "installer/uProductInstaller.h"

#include <TarveloSettings.h>

#include "analytics/GaTracker.h"
#include "platform/inet/HttpGet.h"
#include "platform/os/FileStream.h"
#include "platform/os/Files.h"
#include "platform/os/MainThread.h"
#include "platform/os/Process.h"
#include "platform/os/Registry.h"
#include "platform/os/Text.h"
#include "platform/os/Tick.h"

namespace {

const std::u16string kSection = u"system";
const std::u16string kDefaultProductName = u"Tarvelo Downloader";
const std::u16string kDefaultExe = u"Tarvelodownloader.exe";
const std::u16string kSetupName = u"TarveloDownloaderSetup.exe";

// The setup runs from a buffer of this many characters, its terminator included.
constexpr size_t kCommandLineBuffer = 512;
constexpr uint32_t kErrorInsufficientBuffer = 122;

void SendInstallEvent(const std::u16string& Action, const std::u16string& Label) {
  GATracker()->SendEvent(u"MainFeature1", Action, Label, 0);
}

bool StartsWithText(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

}  // namespace

bool IsPlainFileName(std::u16string_view Name) {
  if (Trim(Name).empty() || Name == u"." || Name == u"..") return false;
  for (const char16_t c : Name) {
    if (c < 32 || c == 127 ||
        std::u16string_view(u"/\\\"<>:|?*").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  // Windows drops a trailing dot or blank, so the name would not be the one asked for.
  if (Name.back() == u'.' || Name.back() == u' ') return false;
  // A device name stays a device with any extension: "nul.txt" is NUL.
  const std::u16string_view stem = Name.substr(0, Name.find(u'.'));
  const std::u16string upper = AsciiUpperCase(TrimRight(stem));
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return false;
  if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) &&
      upper[3] >= u'1' && upper[3] <= u'9') {
    return false;
  }
  return true;
}

// --- TInstallThread ---

TInstallThread::TInstallThread(std::u16string CommandLine, uint32_t StepMs, uint32_t StepCount)
    : TThread(true), FCommandLine(std::move(CommandLine)), FStepMs(StepMs), FStepCount(StepCount) {}

TInstallThread::~TInstallThread() { TerminateAndWait(); }

void TInstallThread::TerminateAndWait() {
  Terminate();
  // The thread may be waiting for the main thread to take a report: waiting for it there
  // without running that report would never end. Once Execute has seen Terminated it makes
  // at most one more report, so this ends within about one step.
  if (IsMainThread()) {
    while (FExecuting.load() && !Finished()) DispatchMainThread(10);
  }
  WaitFor();
}

void TInstallThread::Execute() {
  // Set before Terminated is read: a destructor that does not see it set knows that this
  // thread will see Terminated and report nothing.
  FExecuting.store(true);
  if (Terminated()) return;
  const uint32_t start = TickCount32();

  // The command line is not cut to fit: a shortened one would run something else.
  if (FCommandLine.size() >= kCommandLineBuffer) {
    SendInstallEvent(u"InstallFail", IntToText(kErrorInsufficientBuffer));
    return;
  }
  uint32_t error = 0;
  const std::unique_ptr<TProcess> process = TProcess::Create(FCommandLine, error);
  if (!process) {
    SendInstallEvent(u"InstallFail", IntToText(error));
    return;
  }
  // With the program's 2401 steps, i * 100 / 2400 is i / 24 with the remainder dropped.
  const uint64_t last = FStepCount > 1 ? FStepCount - 1 : 1;
  for (uint32_t i = 0; i < FStepCount; ++i) {
    if (process->Wait(FStepMs) == TWaitResult::Ended) {
      SetPercent(100);
      break;
    }
    // Only a process-wide teardown asks this; the setup is left running, as at the last step.
    if (Terminated()) return;
    SetPercent(int32_t(uint64_t(i) * 100 / last));
  }
  SendInstallEvent(u"InstallSucces", u"");
  SendInstallEvent(u"InstallComplateCostTime", IntToText(WholeSeconds(start, TickCount32())));
}

void TInstallThread::SetPercent(int32_t Value) {
  FPercent = Value;
  if (OnProgress) OnProgress(this);
}

// --- TproductInstaller ---

TproductInstaller::TproductInstaller(std::u16string ConfigURL)
    : FConfigURL(ConfigURL.empty() ? std::u16string(kTarveloConfigURL) : std::move(ConfigURL)) {}

TproductInstaller::~TproductInstaller() {
  // The window is going: a report still on its way must not reach it. SyncProgress reads
  // OnProgress on the main thread only, so clearing it here races with nothing.
  OnProgress = nullptr;
  // The install thread reports through this object: it ends while every member is whole.
  if (FInstallThread) FInstallThread->TerminateAndWait();
}

bool TproductInstaller::LoadConfig() {
  std::u16string name;
  bool fetched = false;
  try {
    name = NewTempFileName(u".ini");
    TFileStream file(name, TFileMode::Create);
    TMyHttpCli http;
    http.URL = FConfigURL;
    http.RcvdStream = &file;
    http.IdleTimeoutMs = ConfigIdleTimeoutMs;
    http.Get();
    fetched = true;
  } catch (const std::exception&) {
    fetched = false;
  }
  FConfig = std::make_unique<TIniFile>(name);
  FConfigFetched = fetched;
  return fetched;
}

std::u16string TproductInstaller::ReadConfig(const std::u16string& Key,
                                             const std::u16string& Default) const {
  // What a failed fetch left in the file (part of a body, an error page) is not read.
  if (!FConfigFetched) return Default;
  return FConfig->ReadString(kSection, Key, Default);
}

std::u16string TproductInstaller::GetProductName() const {
  const std::u16string name = ReadConfig(u"ProductName", kDefaultProductName);
  return IsPlainFileName(name) ? name : kDefaultProductName;
}

std::u16string TproductInstaller::GetInstallURL() const {
  return ReadConfig(u"APPInstallURL", kTarveloSetupURL);
}

std::u16string TproductInstaller::GetProductExePath() const {
  std::u16string exe = ReadConfig(u"APPEXE", kDefaultExe);
  if (!exe.empty() && !IsPlainFileName(exe)) exe = kDefaultExe;
  return IncludeTrailingPathDelimiter(FInstallDir) + exe;
}

void TproductInstaller::StartDownload() {
  FDownloading = true;
  FSetupFile = NewTempFileName(u".exe");
  // Downloaded code is run only over TLS or against the digest the configuration pins. Any
  // other URL goes back to the maker's own setup over https: the product still installs,
  // and nothing unchecked runs.
  const std::u16string pin = ReadConfig(u"APPSHA256", u"");
  std::u16string url = GetInstallURL();
  const bool https = StartsWithText(url, u"https://");
  const bool pinnedHttp = StartsWithText(url, u"http://") && !pin.empty();
  if (!https && !pinnedHttp) url = kTarveloSetupURL;
  FDownloader = std::make_unique<TICSFileDownloader>(url, FSetupFile + u".temp");
  FDownloader->ExpectedSHA256 = pin;
  FDownloader->OnProgress = [this](TObject* Sender) { ProgressChanged(Sender); };
  FDownloader->Start();
}

std::u16string TproductInstaller::ReadInstallLocation() const {
  std::u16string location;
  if (!ReadLocalMachineString(
          u"SOFTWARE\\Microsoft\\windows\\CurrentVersion\\Uninstall\\" + GetProductName() + u"_is1",
          u"InstallLocation", location)) {
    return {};
  }
  return location;
}

void TproductInstaller::StartInstall() {
  FInstallDir = ReadInstallLocation();
  if (FInstallDir.empty()) {
    FInstallDir = IncludeTrailingPathDelimiter(GetEnvVar(u"PROGRAMFILES")) + GetProductName();
  }
  const std::u16string logDir = IncludeTrailingPathDelimiter(GetEnvVar(u"TEMP")) + GetProductName();
  ForceDirectories(logDir);
  const std::u16string setupPath = ExtractFilePath(FSetupFile) + kSetupName;
  RenameFile(FSetupFile, setupPath, true);
  const std::u16string logPath = IncludeTrailingPathDelimiter(logDir) + u"install.log";
  const std::u16string commandLine = Quoted(setupPath) + u" /VERYSILENT /NOPAGE /DIR=" +
                                     Quoted(FInstallDir) + u" /LOG=" + Quoted(logPath);
  FInstallThread = std::make_unique<TInstallThread>(commandLine, InstallStepMs, InstallStepCount);
  FInstallThread->OnProgress = [this](TObject* Sender) { ProgressChanged(Sender); };
  FInstallThread->Start();
}

void TproductInstaller::ProgressChanged(TObject*) {
  if (FDownloading) {
    SetProgress(FDownloader->Percent() * 4 / 5);
    if (FProgress == 80) {
      FDownloading = false;
      RenameFile(FSetupFile + u".temp", FSetupFile, false);
      StartInstall();
    }
    return;
  }
  SetProgress(80 + FInstallThread->Percent() / 5);
}

void TproductInstaller::SetProgress(int32_t Value) {
  FProgress = Value;
  TThread::Synchronize([this] { SyncProgress(); });
}

void TproductInstaller::SyncProgress() {
  if (OnProgress) OnProgress(this);
}
