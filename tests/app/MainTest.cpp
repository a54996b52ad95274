// The install window's states as the program's layout and TMain make them, with stand-ins for
// what lies outside the window: the hits it sends, the product it opens, the tick counter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/uMain.h"
#include "installer/ufileDownloader.h"
#include "platform/os/Files.h"
#include "tests/os/TestFolder.h"
#include "tests/ui/FormTestSupport.h"

#include <commctrl.h>

namespace {

std::string U8(const std::u16string& text) { return TextToUtf8(text); }

// What the window did outside itself. It outlives the form, which DestroyForms frees.
struct TRecord {
  std::vector<std::pair<std::string, std::string>> Events;
  std::vector<std::pair<std::u16string, std::u16string>> Opened;
  int TrackingEnded = 0;
  int Retries = 0;
  std::vector<uint32_t> Ticks;  // handed out in turn; the last one again when used up

  int Count(const std::string& action) const {
    int n = 0;
    for (const auto& e : Events) n += e.first == action;
    return n;
  }
};

TMainServices Recording(const std::shared_ptr<TRecord>& record) {
  TMainServices s;
  // Never fetched here: tmr1 is stopped before it ticks, and nothing listens on port 1.
  s.ConfigURL = u"https://localhost:1/download/TarveloDownloader.ini";
  s.TickCount = [record] {
    if (record->Ticks.empty()) return uint32_t(0);
    const uint32_t tick = record->Ticks.front();
    if (record->Ticks.size() > 1) record->Ticks.erase(record->Ticks.begin());
    return tick;
  };
  s.SendEvent = [record](const std::u16string& action, const std::u16string& label) {
    record->Events.emplace_back(U8(action), U8(label));
  };
  s.Open = [record](const std::u16string& file, const std::u16string& folder) {
    record->Opened.emplace_back(file, folder);
  };
  s.EndTracking = [record] { ++record->TrackingEnded; };
  return s;
}

// The window with the installer's retry counted instead of run: nothing is fetched again.
class TRecordingMain : public TMain {
 public:
  explicit TRecordingMain(std::shared_ptr<TRecord> Record)
      : TMain(Recording(Record)), FRecord(std::move(Record)) {}

 protected:
  void RetryInstaller() override { ++FRecord->Retries; }

 private:
  std::shared_ptr<TRecord> FRecord;
};

using TStep = TproductInstaller::TFailedStep;

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What an earlier run left; a copy that is loaded already stays.
    DeleteFileW(WideZ(GetTempDirectory() + u"libcrypto-1_1.dll"));
    DeleteFileW(WideZ(GetTempDirectory() + u"libssl-1_1.dll"));
    Main = Application().CreateForm<TRecordingMain>(Record);
    Main->tmr1->SetEnabled(false);
  }

  void EnterWorking(int32_t Progress) {
    Main->pb1->SetVisible(true);
    Main->btnNext->SetVisible(false);
    Main->ShowProgress(Progress);
  }
  // Only the bar or only the failure's sentence and button show in the band.
  void ExpectFailed(bool Failed) {
    EXPECT_EQ(Main->lblFail->Visible(), Failed);
    EXPECT_EQ(Main->btnRetry->Visible(), Failed);
    EXPECT_EQ(Main->pb1->Visible(), !Failed);
    EXPECT_FALSE(Main->btnLanch->Visible());
    EXPECT_FALSE(Main->btnNext->Visible());
    EXPECT_FALSE(Main->tmr2->Enabled());
  }
  void TearDown() override { Application().DestroyForms(); }

  void EnterReady() {
    Main->ShowProgress(100);
    ASSERT_TRUE(Main->btnLanch->Visible());
  }

  std::shared_ptr<TRecord> Record = std::make_shared<TRecord>();
  TMain* Main = nullptr;
};

TEST_F(MainTest, WaitingUntilTheBarReachesExactlyOneHundred) {
  EXPECT_EQ(WindowText(Main->Handle()), u"Install");
  EXPECT_TRUE(Main->btnNext->Visible());
  EXPECT_FALSE(Main->btnNext->Enabled());
  EXPECT_FALSE(Main->pb1->Visible());
  EXPECT_FALSE(Main->btnLanch->Visible());
  EXPECT_FALSE(Main->tmr2->Enabled());
  ASSERT_NE(Main->Installer(), nullptr);

  Main->pb1->SetVisible(true);
  Main->btnNext->SetVisible(false);
  for (int32_t progress : {0, 42, 99}) {
    Main->ShowProgress(progress);
    EXPECT_EQ(SendMessageW(Main->pb1->Handle(), PBM_GETPOS, 0, 0), progress);
    EXPECT_TRUE(Main->pb1->Visible());
    EXPECT_FALSE(Main->btnLanch->Visible());
    EXPECT_FALSE(Main->tmr2->Enabled());
  }
  Main->ShowProgress(100);
  EXPECT_FALSE(Main->pb1->Visible());
  EXPECT_FALSE(Main->btnNext->Visible());
  EXPECT_TRUE(Main->btnLanch->Visible());
  EXPECT_EQ(WindowText(Main->btnLanch->Handle()), u"Start Now");
  EXPECT_TRUE(Main->tmr2->Enabled());
  EXPECT_EQ(Main->Countdown(), 10);
  EXPECT_TRUE(Record->Events.empty());
}

// FormCreate writes and loads the two libraries only when the build carries them.
TEST_F(MainTest, CarriedLibrariesAreWrittenAndLoadedOnlyWhenTheBuildCarriesThem) {
  const std::u16string temp = GetTempDirectory();
  for (const char16_t* name : {u"libcrypto-1_1.dll", u"libssl-1_1.dll"}) {
    SCOPED_TRACE(U8(name));
    if (!TARVELO_CARRIES_OPENSSL) {
      EXPECT_FALSE(FileExists(temp + name));
      EXPECT_EQ(GetModuleHandleW(WideZ(name)), nullptr);
      continue;
    }
    const std::u16string resource = name[3] == u'c' ? u"LIBCRYPTO" : u"LIBSSL";
    HRSRC info = FindResourceW(nullptr, WideZ(resource), reinterpret_cast<LPCWSTR>(RT_RCDATA));
    ASSERT_NE(info, nullptr);
    const std::string carried(static_cast<const char*>(LockResource(LoadResource(nullptr, info))),
                              SizeofResource(nullptr, info));
    EXPECT_EQ(ReadWholeFile(temp + name), carried);
    EXPECT_NE(GetModuleHandleW(WideZ(temp + name)), nullptr);
  }
}

TEST_F(MainTest, CountdownShowsTenToOneThenLaunchesOnTheNextTick) {
  EnterReady();
  for (int n = 10; n >= 1; --n) {
    Main->tmr2->Tick();
    EXPECT_EQ(WindowText(Main->btnLanch->Handle()), u"Start Now(" + IntToText(n) + u")");
    EXPECT_TRUE(Record->Opened.empty()) << "launched at " << n;
  }
  Main->tmr2->Tick();
  EXPECT_FALSE(Main->tmr2->Enabled());
  EXPECT_EQ(Record->Count("ClickLanch"), 1);
  ASSERT_EQ(Record->Opened.size(), 1u);
  const auto& [file, folder] = Record->Opened.front();
  EXPECT_EQ(U8(file), U8(Main->Installer()->GetProductExePath()));
  EXPECT_EQ(U8(file), U8(folder + u"\\Tarvelodownloader.exe"));
  EXPECT_TRUE(Application().Terminated()) << "the window did not close";
  EXPECT_FALSE(Main->Visible());
}

TEST_F(MainTest, ClickDuringTheCountdownLaunchesAtOnceAndOnce) {
  Main->Show();
  EnterReady();
  for (int i = 0; i < 3; ++i) Main->tmr2->Tick();
  SendMessageW(Main->btnLanch->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(Record->Count("ClickLanch"), 1);
  EXPECT_EQ(Record->Opened.size(), 1u);
  EXPECT_TRUE(Application().Terminated());
  EXPECT_EQ(WindowText(Main->btnLanch->Handle()), u"Start Now(8)");
}

// Closed before the configuration is fetched, or while it is: the timer's tick starts nothing,
// and neither does the Install button's handler.
TEST_F(MainTest, AfterTheCloseNothingIsStarted) {
  Main->Show();
  Main->Close();
  ASSERT_TRUE(Application().Terminated());
  Main->tmr1->Tick();
  Main->btnNextClick(nullptr);
  EXPECT_TRUE(Record->Events.empty());
  EXPECT_FALSE(Main->pb1->Visible());
  EXPECT_EQ(WindowText(Main->Handle()), u"Install");
}

// A failure shows what failed in place of the bar; "Try Again" sends its hit, hides them again,
// starts the bar where the repeated step starts and has the installer repeat it, once per
// failure. A second failure of the same run offers it again.
TEST_F(MainTest, FailureOffersTryAgainWhichRepeatsTheFailedStepOnce) {
  struct TRow {
    TStep Step;
    bool Declined;
    int32_t Before;  // the bar when it failed
    const char16_t* Text;
    const char* Label;
    int32_t After;  // the bar once "Try Again" is clicked
  };
  const TRow rows[] = {
      {TStep::Download, false, 35,
       u"The download did not finish. Check your connection and try again.", "Download", 0},
      {TStep::Install, false, 86, u"The installation did not finish.", "Install", 80},
      {TStep::Install, true, 80,
       u"The installation needs administrator rights, which were not given.", "Install", 80},
  };
  Main->Show();
  EnterWorking(10);
  int retries = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    Main->ShowProgress(row.Before);
    Record->Events.clear();
    Main->ShowFailure(row.Step, row.Declined);
    ExpectFailed(true);
    EXPECT_EQ(WindowText(Main->lblFail->Handle()), row.Text);
    EXPECT_EQ(WindowText(Main->btnRetry->Handle()), u"Try Again");
    EXPECT_TRUE(Main->btnRetry->Enabled());
    EXPECT_EQ(Main->FailedStep(), row.Step);
    EXPECT_EQ(Main->DefaultButton(), Main->btnRetry);
    EXPECT_TRUE(Record->Events.empty());
    EXPECT_EQ(Record->Retries, retries);

    SendMessageW(Main->btnRetry->Handle(), BM_CLICK, 0, 0);
    ++retries;
    ExpectFailed(false);
    EXPECT_EQ(SendMessageW(Main->pb1->Handle(), PBM_GETPOS, 0, 0), row.After);
    ASSERT_EQ(Record->Events.size(), 1u);
    EXPECT_EQ(Record->Events[0], std::make_pair(std::string("ClickRetry"), std::string(row.Label)));
    EXPECT_EQ(Record->Retries, retries);
    EXPECT_EQ(Main->FailedStep(), TStep::None);
    EXPECT_EQ(Main->DefaultButton(), Main->btnNext);

    // A click that comes late (queued before the button went) repeats nothing more.
    Main->btnRetryClick(nullptr);
    EXPECT_EQ(Record->Events.size(), 1u);
    EXPECT_EQ(Record->Retries, retries);
  }
  EXPECT_FALSE(Application().Terminated());
}

// In the active window "Try Again" takes the focus, so Enter presses it rather than the hidden
// Install button.
TEST_F(MainTest, TryAgainTakesTheFocusSoEnterPressesIt) {
  Main->Show();
  SetActiveWindow(Main->Handle());
  ASSERT_EQ(GetActiveWindow(), Main->Handle());
  EnterWorking(20);
  Main->ShowFailure(TStep::Download, false);
  EXPECT_EQ(GetFocus(), Main->btnRetry->Handle());
  MSG enter{GetFocus(), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  EXPECT_TRUE(IsDialogMessageW(Main->Handle(), &enter));
  EXPECT_EQ(Record->Count("ClickRetry"), 1);
  EXPECT_EQ(Record->Retries, 1);
  EXPECT_EQ(Record->Count("ClickDownload"), 0);
}

// Each sentence fits its label in the label's own font: a cut sentence would hide what failed.
TEST_F(MainTest, FailureSentencesFitTheirLabel) {
  RECT room;
  GetClientRect(Main->lblFail->Handle(), &room);
  HDC dc = GetDC(Main->lblFail->Handle());
  HGDIOBJ old = SelectObject(dc, Main->lblFail->Font());
  for (const auto& [step, declined] :
       {std::pair{TStep::Download, false}, std::pair{TStep::Install, false},
        std::pair{TStep::Install, true}}) {
    const std::u16string text = TMain::FailureText(step, declined);
    SIZE size = {};
    ASSERT_TRUE(GetTextExtentPoint32W(dc, WideZ(text), int(text.size()), &size));
    EXPECT_LE(size.cx, room.right) << U8(text);
    EXPECT_LE(size.cy, room.bottom) << U8(text);
  }
  SelectObject(dc, old);
  ReleaseDC(Main->lblFail->Handle(), dc);
}

// The installer's failure event reaches the window, which reads the step from the installer:
// one with no failed step shows nothing. Once the window is closed, neither a failure nor a
// click on "Try Again" starts anything.
TEST_F(MainTest, FailureNeedsAFailedStepAndAnOpenWindow) {
  EnterWorking(40);
  ASSERT_TRUE(Main->Installer()->OnFailed);
  Main->Installer()->OnFailed(Main->Installer());
  ExpectFailed(false);
  Main->ShowFailure(TStep::None, false);
  ExpectFailed(false);

  Main->ShowFailure(TStep::Download, false);
  Main->Show();
  Main->Close();
  ASSERT_TRUE(Application().Terminated());
  Main->btnRetryClick(nullptr);
  EXPECT_EQ(Record->Retries, 0);
  EXPECT_EQ(Record->Count("ClickRetry"), 0);

  Application().DestroyForms();
  Main = Application().CreateForm<TRecordingMain>(Record);
  Main->tmr1->SetEnabled(false);
  EnterWorking(40);
  Main->Close();
  Main->ShowFailure(TStep::Install, false);
  EXPECT_FALSE(Main->btnRetry->Visible());
  EXPECT_EQ(Main->FailedStep(), TStep::None);
}

// "CloseInstall" carries the whole seconds from FormCreate to FormDestroy, and the tracker
// ends after it.
TEST(MainCloseTest, CloseInstallCarriesTheWholeSecondsSinceCreation) {
  struct Case {
    uint32_t created, destroyed;
    const char* label;
  };
  const Case cases[] = {
      {1000, 3500, "2"},
      {1000, 4500, "4"},
      {0x80000010u, 0x80000010u + 2501, "3"},  // a start above 2^31
      {0xFFFFFC18u, 0x000009C4u, "4"},         // the counter wraps: 3500 ms
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<TRecord>();
    record->Ticks = {c.created, c.destroyed};
    TMain* main = Application().CreateForm<TMain>(Recording(record));
    main->tmr1->SetEnabled(false);
    Application().DestroyForms();
    ASSERT_EQ(record->Events.size(), 1u) << c.label;
    EXPECT_EQ(record->Events[0].first, "CloseInstall");
    EXPECT_EQ(record->Events[0].second, c.label) << c.created << " .. " << c.destroyed;
    EXPECT_EQ(record->TrackingEnded, 1);
  }
}

}  // namespace
