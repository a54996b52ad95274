#pragma once
// The install window: it shows the banner, fetches the product configuration a second after
// it opens, presses its own Install button, follows the installer's progress on the bar and at
// 100 offers "Start Now" with a ten-second countdown that launches the product and closes.
//
// States: Waiting (caption "Install", the disabled Install button) → Fetching configuration
// (first tmr1 tick) → Working (bar visible, caption the product name) → Ready (bar at 100,
// "Start Now" counting down) → Closed (the message loop ends; FormDestroy runs at exit).
// A failed download or install turns Working into Failed (a sentence on what failed and
// "Try Again" in the bar's place); "Try Again" repeats that step and goes back to Working.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "installer/uProductInstaller.h"
#include "platform/ui/Forms.h"

// What the window reaches outside itself; the program takes the defaults, tests their own.
struct TMainServices {
  // Where the product configuration is fetched from; empty: the built-in address.
  std::u16string ConfigURL;
  // The tick counter of the "CloseInstall" duration.
  std::function<uint32_t()> TickCount;
  // An analytics event of the category "MainFeature1", value 0.
  std::function<void(const std::u16string& Action, const std::u16string& Label)> SendEvent;
  // Opens the product's executable with Folder as its working folder.
  std::function<void(const std::u16string& File, const std::u16string& Folder)> Open;
  // Frees the tracker (its stop hit) and gives the last uploads their grace period.
  std::function<void()> EndTracking;

  // GetTickCount, the process-wide tracker, ShellExecuteW, FreeGATracker and one second.
  static TMainServices Program();
};

class TMain : public TForm {
 public:
  explicit TMain(TMainServices Services = TMainServices::Program());
  std::u16string ClassName() const override { return u"TMain"; }

  void FormCreate(TObject* Sender);
  void tmr1Timer(TObject* Sender);
  void btnNextClick(TObject* Sender);
  void InstallerProgress(TObject* Sender);
  void tmr2Timer(TObject* Sender);
  void btnLanchClick(TObject* Sender);
  void InstallerFailed(TObject* Sender);
  void btnRetryClick(TObject* Sender);
  void FormDestroy(TObject* Sender);

  // The bar's new position and, at exactly 100, the switch to "Start Now". InstallerProgress
  // passes the installer's progress.
  void ShowProgress(int32_t Progress);
  // The Failed state for the step that failed; InstallerFailed passes the installer's.
  void ShowFailure(TproductInstaller::TFailedStep Step, bool ElevationDeclined);
  // The sentence that says what failed.
  static std::u16string FailureText(TproductInstaller::TFailedStep Step, bool ElevationDeclined);

  static bool ExtractResourceToFile(const std::u16string& ResourceName,
                                    const std::u16string& FileName);
  static std::u16string GetOSVersionText();
  static int32_t GetSystemBits();

  TImage* img1 = nullptr;
  TButton* btnNext = nullptr;
  TProgressBar* pb1 = nullptr;
  TBitBtn* btnLanch = nullptr;
  TLabel* lblFail = nullptr;
  TButton* btnRetry = nullptr;
  TTimer* tmr1 = nullptr;
  TTimer* tmr2 = nullptr;

  TproductInstaller* Installer() const { return FInstaller.get(); }
  int32_t Countdown() const { return FCountdown; }
  // The step that "Try Again" repeats; None outside the Failed state.
  TproductInstaller::TFailedStep FailedStep() const { return FFailedStep; }

 protected:
  // Repeats the installer's failed step.
  virtual void RetryInstaller();

 private:
  TMainServices FServices;
  uint32_t FStartTick = 0;
  int32_t FCountdown = 0;
  TproductInstaller::TFailedStep FFailedStep = TproductInstaller::TFailedStep::None;
  std::unique_ptr<TproductInstaller> FInstaller;
};
