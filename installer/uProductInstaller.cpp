#include "installer/uProductInstaller.h"

#include <TarveloSettings.h>

#include <algorithm>

#include "analytics/GaTracker.h"
#include "platform/inet/HttpGet.h"
#include "platform/os/FileStream.h"
#include "platform/os/Files.h"
#include "platform/os/MainThread.h"
#include "platform/os/Process.h"
#include "platform/os/Registry.h"
#include "platform/os/Sha256.h"
#include "platform/os/Text.h"
#include "platform/os/Tick.h"

namespace {

const std::u16string kSection = u"system";
const std::u16string kDefaultProductName = u"Tarvelo Downloader";
const std::u16string kDefaultExe = u"Tarvelodownloader.exe";
const std::u16string kSetupName = u"TarveloDownloaderSetup.exe";

// The setup runs from a buffer of this many characters, its terminator included.
constexpr size_t kCommandLineBuffer = 512;
// System error codes that the install step reports as its own.
constexpr uint32_t kErrorInvalidParameter = 87;
// ERROR_NOT_ENOUGH_MEMORY, as the system says when it cannot make a thread.
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInsufficientBuffer = 122;
// ERROR_DATA_CHECKSUM_ERROR: the setup's content is not the one that was checked.
constexpr uint32_t kErrorDataChecksum = 323;
// The setup asks for administrator rights, which CreateProcessW does not give.
constexpr uint32_t kErrorElevationRequired = 740;
// The user declined the elevation prompt.
constexpr uint32_t kErrorCancelled = 1223;

void SendInstallEvent(const std::u16string& Action, const std::u16string& Label) {
  GATracker()->SendEvent(u"MainFeature1", Action, Label, 0);
}
void SendInstallFail(uint32_t Error) { SendInstallEvent(u"InstallFail", IntToText(Error)); }

bool StartsWithText(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

// Downloaded code runs only when it came over TLS or matches a pin, so only such an address
// is fetched at all; a pin that is not a digest would match nothing.
bool MayFetchSetup(const std::u16string& URL, const std::u16string& Pin) {
  if (!Pin.empty() && !IsSha256Hex(Pin)) return false;
  return StartsWithText(URL, u"https://") || (StartsWithText(URL, u"http://") && !Pin.empty());
}

}  // namespace

std::u16string RegisteredInstallFolder(std::u16string_view Location) {
  while (!Location.empty() && IsSlash(Location.back())) Location.remove_suffix(1);
  const char16_t drive = Location.empty() ? 0 : char16_t(Location[0] | 0x20);
  if (Location.size() < 4 || drive < u'a' || drive > u'z' || Location[1] != u':' ||
      !IsSlash(Location[2])) {
    return {};
  }
  // Every part a plain name: no quote, no "..", no device, nothing empty between delimiters.
  for (size_t at = 3; at <= Location.size();) {
    size_t end = at;
    while (end < Location.size() && !IsSlash(Location[end])) ++end;
    if (!IsPlainFileName(Location.substr(at, end - at))) return {};
    at = end + 1;
  }
  return std::u16string(Location);
}

bool QuoteArgument(std::u16string_view Text, std::u16string& Quoted) {
  if (Text.find(u'"') != std::u16string_view::npos) return false;
  if (!Text.empty() && Text.back() == u'\\') return false;
  Quoted = u"\"" + std::u16string(Text) + u"\"";
  return true;
}

TSetupStarter TSetupStarter::System() { return {TProcess::Create, TProcess::CreateElevated}; }

// --- TInstallThread ---

TInstallThread::TInstallThread(std::u16string SetupFile, std::u16string ExpectedSHA256,
                               std::u16string CommandLine, uint32_t StepMs, uint32_t StepCount)
    : TThread(true),
      FSetupFile(std::move(SetupFile)),
      FExpectedSHA256(std::move(ExpectedSHA256)),
      FCommandLine(std::move(CommandLine)),
      FStepMs(StepMs),
      FStepCount(StepCount) {}

TInstallThread::~TInstallThread() { TerminateAndWait(); }

void TInstallThread::TerminateAndWait() {
  Terminate();
  // The thread may be waiting for the main thread to take a report: waiting for it there
  // without running that report would never end. Once Execute has seen Terminated it makes
  // at most one more report, so this ends within about one step. Only the hand-overs run:
  // the window that owns this may be half destroyed.
  if (IsMainThread()) {
    while (FExecuting.load() && !Finished()) DispatchHandOvers(10);
  }
  WaitFor();
}

void TInstallThread::Fail(uint32_t Error, bool Declined) {
  SendInstallFail(Error);
  FFailError = Error;
  FElevationDeclined = Declined;
  if (OnFailed) OnFailed(this);
}

std::u16string TInstallThread::Arguments() const {
  // The program part as the system splits it: up to the closing quote, else the first blank.
  size_t at = 0;
  if (!FCommandLine.empty() && FCommandLine[0] == u'"') {
    at = FCommandLine.find(u'"', 1);
    at = at == std::u16string::npos ? FCommandLine.size() : at + 1;
  } else {
    while (at < FCommandLine.size() && FCommandLine[at] != u' ' && FCommandLine[at] != u'\t') ++at;
  }
  while (at < FCommandLine.size() && (FCommandLine[at] == u' ' || FCommandLine[at] == u'\t')) ++at;
  return FCommandLine.substr(at);
}

std::unique_ptr<TProcess> TInstallThread::StartSetup() {
  // The command line is not cut to fit: a shortened one would run something else.
  if (FCommandLine.size() >= kCommandLineBuffer) {
    Fail(kErrorInsufficientBuffer);
    return nullptr;
  }
  uint32_t error = 0;
  std::unique_ptr<TProcess> process;
  try {
    // Shared for reading only from the digest to the start: meanwhile nobody can write,
    // rename or delete the file, so the program that starts is the content just checked.
    TFileStream setup(FSetupFile, TFileMode::OpenRead);
    std::u16string digest;
    if (!StreamSha256Hex(setup, digest, [this] { return Terminated(); })) return nullptr;
    if (!IsSha256Hex(FExpectedSHA256) || !SameTextAscii(digest, FExpectedSHA256)) {
      Fail(kErrorDataChecksum);
      return nullptr;
    }
    process = Starter.Start(FCommandLine, error);
    // A setup that asks for administrator rights goes through the shell's prompt, the file
    // still held: the shell starts what was checked.
    if (!process && error == kErrorElevationRequired) {
      process = Starter.StartElevated(FSetupFile, Arguments(), error);
      if (!process && error == kErrorCancelled) {
        Fail(error, true);
        return nullptr;
      }
    }
  } catch (const EStreamError& e) {
    Fail(e.OSError);
    return nullptr;
  }
  if (!process) Fail(error);
  return process;
}

void TInstallThread::Execute() {
  // Set before Terminated is read: a destructor that does not see it set knows that this
  // thread will see Terminated and report nothing.
  FExecuting.store(true);
  if (Terminated()) return;
  const uint32_t start = TickCount32();
  const std::unique_ptr<TProcess> process = StartSetup();
  if (!process) return;
  // With the program's 2401 steps, i * 100 / 2400 is i / 24 with the remainder dropped. The
  // bar stays below 100 until the setup has ended, however long that takes.
  const uint64_t last = FStepCount > 1 ? FStepCount - 1 : 1;
  for (uint64_t i = 0;; ++i) {
    const TWaitResult state = process->Wait(FStepMs);
    if (state == TWaitResult::Ended) break;
    if (state == TWaitResult::Failed) {
      Fail(LastOSError());
      return;
    }
    // Only a process-wide teardown asks this; the setup is left running.
    if (Terminated()) return;
    if (i < FStepCount) SetPercent(int32_t(std::min<uint64_t>(i * 100 / last, 99)));
  }
  uint32_t code = 0;
  if (!process->ExitCode(code)) {
    Fail(LastOSError());
    return;
  }
  // A setup that failed leaves nothing to start: no 100, so no "Start Now".
  if (code != 0) {
    Fail(code);
    return;
  }
  SetPercent(100);
  SendInstallEvent(u"InstallSucces", u"");
  SendInstallEvent(u"InstallComplateCostTime", IntToText(WholeSeconds(start, TickCount32())));
}

void TInstallThread::SetPercent(int32_t Value) {
  FPercent = Value;
  if (OnProgress) OnProgress(this);
}

// --- TproductInstaller ---

TproductInstaller::TproductInstaller(std::u16string ConfigURL)
    : SetupPublisher(kTarveloSetupPublisher),
      FConfigURL(ConfigURL.empty() ? std::u16string(kTarveloConfigURL) : std::move(ConfigURL)) {}

TproductInstaller::~TproductInstaller() {
  // The window is going: a report still on its way must not reach it. SyncProgress reads
  // OnProgress on the main thread only, so clearing it here races with nothing.
  OnProgress = nullptr;
  OnFailed = nullptr;
  FAlive.reset();
  // The install thread reports through this object: it ends while every member is whole.
  if (FInstallThread) FInstallThread->TerminateAndWait();
}

bool TproductInstaller::LoadConfig() {
  FConfig.reset();
  try {
    // No temporary folder: nowhere to keep the file, and the defaults hold.
    const std::u16string name = NewTempFileName(u".ini");
    {
      TFileStream file(name, TFileMode::Create);
      TMyHttpCli http;
      http.URL = FConfigURL;
      http.RcvdStream = &file;
      http.IdleTimeoutMs = ConfigIdleTimeoutMs;
      // A configuration is a few lines: a server that sends more, or trickles, is not one.
      http.MaxBodyBytes = 64 * 1024;
      http.TotalTimeoutMs = 60000;
      http.Get();
    }
    FConfig = std::make_unique<TIniFile>(name);
  } catch (const std::exception&) {
    FConfig.reset();
  }
  return FConfig != nullptr;
}

std::u16string TproductInstaller::ReadConfig(const std::u16string& Key,
                                             const std::u16string& Default) const {
  // What a failed fetch left in the file (part of a body, an error page) is not read.
  if (!FConfig) return Default;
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
  const std::u16string pin = ReadConfig(u"APPSHA256", u"");
  const std::u16string url = GetInstallURL();
  // A refused address is a failed download: nothing is fetched, so nothing can run.
  FSetupRenames = 0;
  if (!MayFetchSetup(url, pin)) {
    DownloadRefused();
    return;
  }
  try {
    FSetupFile = NewTempFileName(u".exe");
    FDownloader = std::make_unique<TICSFileDownloader>(url, FSetupFile + u".temp");
  } catch (const std::exception&) {
    // No temporary folder, or no file in it.
    FDownloader.reset();
    DownloadRefused();
    return;
  }
  FDownloading = true;
  FDownloader->ExpectedSHA256 = pin;
  FDownloader->Publisher = SetupPublisher;
  FDownloader->OnProgress = [this](TObject*) { DownloadProgress(); };
  FDownloader->OnChecked = [this](TObject*) { DownloadChecked(); };
  FDownloader->OnFailed = [this](TObject*) {
    FDownloading = false;
    StepFailed(TFailedStep::Download);
  };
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

std::u16string TproductInstaller::ChooseInstallDir() const {
  const std::u16string registered = RegisteredInstallFolder(ReadInstallLocation());
  if (!registered.empty()) return registered;
  return IncludeTrailingPathDelimiter(GetEnvVar(u"PROGRAMFILES")) + GetProductName();
}

void TproductInstaller::DownloadChecked() {
  FDownloading = false;
  SetProgress(80);
  StartInstall();
}

void TproductInstaller::StartInstall() {
  FInstallDir = ChooseInstallDir();
  // The log beside the download, in the same temporary folder.
  const std::u16string temp = GetTempDirectory();
  const std::u16string logDir = IncludeTrailingPathDelimiter(temp) + GetProductName();
  if (!temp.empty()) ForceDirectories(logDir);
  // The GUID name never replaces: a file there is not this run's. The fixed name replaces an
  // earlier run's setup, and fails while anyone holds that file open or runs it.
  const std::u16string setupPath = ExtractFilePath(FSetupFile) + kSetupName;
  // A retry after the renames runs the file they left; the digest check tells whether it is
  // still the one that was checked.
  if (FSetupRenames < 1) {
    if (!RenameFile(FSetupFile + u".temp", FSetupFile, false)) {
      InstallStepFailed(LastOSError());
      return;
    }
    FSetupRenames = 1;
  }
  if (FSetupRenames < 2) {
    if (!RenameFile(FSetupFile, setupPath, true)) {
      InstallStepFailed(LastOSError());
      return;
    }
    FSetupRenames = 2;
  }
  std::u16string setup, dir, log;
  if (temp.empty() || !QuoteArgument(setupPath, setup) || !QuoteArgument(FInstallDir, dir) ||
      !QuoteArgument(IncludeTrailingPathDelimiter(logDir) + u"install.log", log)) {
    InstallStepFailed(kErrorInvalidParameter);
    return;
  }
  const std::u16string commandLine = setup + u" /VERYSILENT /NOPAGE /DIR=" + dir + u" /LOG=" + log;
  FInstallThread = std::make_unique<TInstallThread>(setupPath, FDownloader->SHA256(), commandLine,
                                                    InstallStepMs, InstallStepCount);
  FInstallThread->Starter = SetupStarter;
  FInstallThread->OnProgress = [this](TObject*) { InstallProgress(); };
  FInstallThread->OnFailed = [this](TObject* Sender) {
    const bool declined = static_cast<TInstallThread*>(Sender)->ElevationDeclined();
    TThread::Synchronize([this, declined] { StepFailed(TFailedStep::Install, declined); });
  };
  try {
    FInstallThread->Start();
  } catch (const Exception&) {
    // Nothing waits for the setup, so nothing starts it.
    InstallStepFailed(kErrorNotEnoughMemory);
  }
}

void TproductInstaller::DownloadRefused() {
  SendInstallEvent(u"DownloadFail", u"0");
  StepFailed(TFailedStep::Download);
}

void TproductInstaller::InstallStepFailed(uint32_t Error) {
  SendInstallFail(Error);
  StepFailed(TFailedStep::Install);
}

void TproductInstaller::StepFailed(TFailedStep Step, bool Declined) {
  FFailedStep = Step;
  FElevationDeclined = Declined;
  const uint32_t failure = ++FFailures;
  std::weak_ptr<int> alive = FAlive;
  QueueOnMainThread([this, alive, failure] {
    if (alive.expired() || failure != FFailures || FFailedStep == TFailedStep::None) return;
    if (OnFailed) OnFailed(this);
  });
}

void TproductInstaller::Retry() {
  const TFailedStep step = FFailedStep;
  if (step == TFailedStep::None) return;
  FFailedStep = TFailedStep::None;
  FElevationDeclined = false;
  // The failed thread has made its last report; it ends before another takes its place.
  if (FInstallThread) FInstallThread->TerminateAndWait();
  if (step == TFailedStep::Download) {
    FInstallThread.reset();
    FDownloader.reset();
    SetProgress(0);
    StartDownload();
  } else {
    SetProgress(80);
    StartInstall();
  }
}

void TproductInstaller::DownloadProgress() {
  if (FDownloading) SetProgress(FDownloader->Percent() * 4 / 5);
}

void TproductInstaller::InstallProgress() { SetProgress(80 + FInstallThread->Percent() / 5); }

void TproductInstaller::SetProgress(int32_t Value) {
  FProgress = Value;
  TThread::Synchronize([this] { SyncProgress(); });
}

void TproductInstaller::SyncProgress() {
  if (OnProgress) OnProgress(this);
}
