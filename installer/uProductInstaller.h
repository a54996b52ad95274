#pragma once
// The controller of the install flow: the product configuration, the setup download, the
// silent setup run in a thread of its own, and one 0-100 progress scale over both steps
// (0-79 for the download, 80 when it is complete and checked, 80-100 for the install, 100
// only for a setup that ended with exit code 0), every change handed to the main thread.
#include <atomic>
#include <cstdint>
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

  // Asks the wait to end and waits for the thread, meanwhile running the hand-overs it may
  // be waiting on when called on the main thread.
  void TerminateAndWait();

 protected:
  void Execute() override;

 private:
  void SetPercent(int32_t Value);
  // Starts the checked setup; nullptr after "InstallFail" (or a teardown).
  std::unique_ptr<TProcess> StartSetup();

  std::u16string FSetupFile;
  std::u16string FExpectedSHA256;
  std::u16string FCommandLine;
  int32_t FPercent = 0;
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
  std::unique_ptr<TInstallThread> FInstallThread;
  std::u16string FSetupFile;
  std::unique_ptr<TICSFileDownloader> FDownloader;
  std::unique_ptr<TIniFile> FConfig;
  bool FConfigFetched = false;
  int32_t FProgress = 0;
};
