#pragma once
// The controller of the install flow: the product configuration, the setup download, the
// silent setup run in a thread of its own, and one 0-100 progress scale over both steps
// (0-79 for the download, 80 when it is complete and checked, 80-100 for the install, 100
// only for a setup that ended with exit code 0), every change handed to the main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "installer/ufileDownloader.h"
#include "platform/os/IniFile.h"
#include "platform/os/Object.h"
#include "platform/os/Thread.h"

class TProcess;

// The folder that an uninstall entry's InstallLocation names, fit for the setup's /DIR=: a
// Windows path from a drive's root ("C:\" or "C:/") down at least one folder whose every
// part is a plain name (see IsPlainFileName), without its trailing delimiters. Empty for
// anything else: a relative path, a drive's root, a share, a quote or a switch in it.
std::u16string RegisteredInstallFolder(std::u16string_view Location);

// Text in double quotes as one argument of a Windows command line, for the texts that stand
// quoted as they are: false (Quoted untouched) for one with a quote or a trailing backslash,
// which the C runtime's rules would read as an escaped quote.
bool QuoteArgument(std::u16string_view Text, std::u16string& Quoted);

// How the install step starts the setup. The program uses TProcess; tests put in either way
// to show what follows a refusal.
struct TSetupStarter {
  // The whole command line, as TProcess::Create takes it.
  std::function<std::unique_ptr<TProcess>(const std::u16string& CommandLine, uint32_t& Error)>
      Start;
  // The program and its arguments through the shell's elevation, as
  // TProcess::CreateElevated takes them: for a setup that asks for administrator rights.
  std::function<std::unique_ptr<TProcess>(const std::u16string& File,
                                          const std::u16string& Arguments, uint32_t& Error)>
      StartElevated;
  static TSetupStarter System();
};

// Starts the setup program and waits for it in steps, reporting a percentage after each.
class TInstallThread : public TThread {
 public:
  // Created suspended; the caller sets OnProgress and starts it. SetupFile is the program
  // that CommandLine starts; it runs only when its content has the SHA-256 that
  // ExpectedSHA256 names (64 hexadecimal digits). The program waits 2401 steps of 100 ms;
  // tests pass shorter ones.
  TInstallThread(std::u16string SetupFile, std::u16string ExpectedSHA256,
                 std::u16string CommandLine, uint32_t StepMs = 100, uint32_t StepCount = 2401);
  ~TInstallThread() override;

  int32_t Percent() const { return FPercent; }
  const std::u16string& CommandLine() const { return FCommandLine; }
  TNotifyEvent OnProgress;
  // Called on this thread once, after the step's "InstallFail", with FailError set.
  TNotifyEvent OnFailed;
  // The code that "InstallFail" carried.
  uint32_t FailError() const { return FFailError; }
  // The setup asked for elevation and the user declined it.
  bool ElevationDeclined() const { return FElevationDeclined; }
  // Set before Start.
  TSetupStarter Starter = TSetupStarter::System();

  // Asks the wait to end and waits for the thread, meanwhile running the hand-overs it may
  // be waiting on when called on the main thread.
  void TerminateAndWait();

 protected:
  void Execute() override;

 private:
  void SetPercent(int32_t Value);
  void Fail(uint32_t Error, bool Declined = false);
  // Starts the checked setup; nullptr after "InstallFail" (or a teardown).
  std::unique_ptr<TProcess> StartSetup();
  // The command line without its program: what the shell is given with the file.
  std::u16string Arguments() const;

  std::u16string FSetupFile;
  std::u16string FExpectedSHA256;
  std::u16string FCommandLine;
  int32_t FPercent = 0;
  uint32_t FFailError = 0;
  bool FElevationDeclined = false;
  uint32_t FStepMs;
  uint32_t FStepCount;
  std::atomic<bool> FExecuting{false};
};

class TproductInstaller : public TObject {
 public:
  // ConfigURL: where the product configuration is fetched from (the built-in address unless
  // a test names another).
  explicit TproductInstaller(std::u16string ConfigURL = {});

  bool LoadConfig();
  std::u16string GetProductName() const;
  std::u16string GetInstallURL() const;
  std::u16string GetProductExePath() const;
  void StartDownload();
  std::u16string ReadInstallLocation() const;
  ~TproductInstaller() override;

  int32_t Progress() const { return FProgress; }
  TNotifyEvent OnProgress;

  // The step that failed, once its "DownloadFail" / "InstallFail" was sent; None while all is well.
  enum class TFailedStep { None, Download, Install };
  TFailedStep FailedStep() const { return FFailedStep; }
  // True when the failed install step was the user declining the elevation prompt (1223).
  bool ElevationDeclined() const { return FElevationDeclined; }
  // Raised on the main thread once a step has failed (after its hit), once per failure.
  TNotifyEvent OnFailed;
  // Repeats the failed step with the same configuration: a fresh download into a new temporary
  // name (progress again from 0), or the same checked setup run again (from 80). Does nothing
  // unless FailedStep() != None. Clears FailedStep.
  void Retry();

  // The signer's name that the setup's signature must carry; empty: no signature is asked
  // for. The built-in setting unless a test names another.
  std::u16string SetupPublisher;
  // How the setup is started (tests put in their own).
  TSetupStarter SetupStarter = TSetupStarter::System();

  // The install wait, for tests (the program keeps 100 ms and 2401 steps).
  uint32_t InstallStepMs = 100;
  uint32_t InstallStepCount = 2401;

  // How long the configuration fetch may go without progress (tests shorten it).
  uint32_t ConfigIdleTimeoutMs = 30000;

  const std::u16string& InstallDir() const { return FInstallDir; }
  const std::u16string& SetupFile() const { return FSetupFile; }
  TICSFileDownloader* Downloader() const { return FDownloader.get(); }
  TInstallThread* InstallThread() const { return FInstallThread.get(); }

 private:
  // The download is complete and checked: the hand-over to the install.
  void DownloadChecked();
  // A step has failed and its event is sent: OnFailed follows from the main loop, so that its
  // handler may retry at once.
  void StepFailed(TFailedStep Step, bool Declined = false);
  // A setup address that is not fetched, or a download that cannot begin: "DownloadFail" "0".
  void DownloadRefused();
  // The install step failed before its thread waits for the setup: "InstallFail" with Error.
  void InstallStepFailed(uint32_t Error);
  void StartInstall();
  void DownloadProgress();
  void InstallProgress();
  // The folder the setup installs into: the registered one when it is fit, else the default.
  std::u16string ChooseInstallDir() const;
  void SetProgress(int32_t Value);
  void SyncProgress();
  // A key of the configuration; Default when the file was not fetched.
  std::u16string ReadConfig(const std::u16string& Key, const std::u16string& Default) const;

  std::u16string FConfigURL;
  std::u16string FInstallDir;
  bool FDownloading = false;
  TFailedStep FFailedStep = TFailedStep::None;
  bool FElevationDeclined = false;
  // Counts failures, so that an OnFailed still queued after a retry is dropped.
  uint32_t FFailures = 0;
  // How many of the hand-over's two renames are done: a retried install does not repeat one.
  int FSetupRenames = 0;
  // Expires with this object, so that a queued OnFailed is then dropped.
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
  std::unique_ptr<TInstallThread> FInstallThread;
  std::u16string FSetupFile;
  std::unique_ptr<TICSFileDownloader> FDownloader;
  std::unique_ptr<TIniFile> FConfig;
  int32_t FProgress = 0;
};
