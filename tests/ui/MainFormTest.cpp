// The install window as the program's layout resource makes it, and the program's other
// resources, as other programs see them: window classes, rectangles, styles, texts, fonts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "imaging/GPGraphics.h"
#include "platform/os/MainThread.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Forms.h"
#include "tests/ui/FormTestSupport.h"

#include <commctrl.h>

namespace {

// The program's form class as far as the layout sees it: every field bound, every handler
// counting its calls.
class TTestMain : public TForm {
 public:
  TTestMain() : TForm(u"MAIN") {
    BindField(u"img1", img1);
    BindField(u"btnNext", btnNext);
    BindField(u"pb1", pb1);
    BindField(u"btnLanch", btnLanch);
    BindField(u"lblFail", lblFail);
    BindField(u"btnRetry", btnRetry);
    BindField(u"tmr1", tmr1);
    BindField(u"tmr2", tmr2);
    for (const char16_t* name : {u"FormCreate", u"FormDestroy", u"tmr1Timer", u"tmr2Timer",
                                 u"btnNextClick", u"btnLanchClick", u"btnRetryClick"}) {
      BindHandler(name, [log = Log, name](TObject*) { ++(*log)[name]; });
    }
  }

  TImage* img1 = nullptr;
  TButton* btnNext = nullptr;
  TProgressBar* pb1 = nullptr;
  TBitBtn* btnLanch = nullptr;
  TLabel* lblFail = nullptr;
  TButton* btnRetry = nullptr;
  TTimer* tmr1 = nullptr;
  TTimer* tmr2 = nullptr;
  // Must stay declared before Calls: members are initialised in declaration order, and Calls
  // dereferences this pointer. A test that copies it can read the counts after the form has been
  // freed.
  std::shared_ptr<std::map<std::u16string, int>> Log =
      std::make_shared<std::map<std::u16string, int>>();
  // Looking up a handler that has not run adds it with 0, so tests can compare an uncalled name
  // with 0.
  std::map<std::u16string, int>& Calls = *Log;
};

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override { Main = Application().CreateForm<TTestMain>(); }
  void TearDown() override { Application().DestroyForms(); }

  TTestMain* Main = nullptr;
};

TEST_F(MainFormTest, ControlsAreSystemWindowsWithTheLayoutsPlacesAndTexts) {
  struct TRow {
    const char16_t* Name;
    const char16_t* WindowClass;
    RECT Rect;
    bool Visible;
    bool Enabled;
    const char16_t* Text;
  };
  const TRow rows[] = {
      {u"img1", u"TarveloPicture", {0, 0, 602, 327}, true, true, u""},
      {u"btnNext", u"Button", {246, 337, 355, 378}, true, false, u"Install"},
      {u"pb1", u"msctls_progress32", {-1, 327, 602, 389}, false, true, u""},
      {u"btnLanch", u"Button", {246, 337, 355, 378}, false, true, u"Start Now"},
      {u"lblFail", u"Static", {16, 337, 460, 378}, false, true, u""},
      {u"btnRetry", u"Button", {474, 337, 586, 378}, false, true, u"Try Again"},
  };
  int lastId = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(TextToUtf8(row.Name));
    auto* control = Main->Find<TControl>(row.Name);
    ASSERT_NE(control, nullptr);
    HWND window = control->Handle();
    EXPECT_TRUE(SameTextAscii(WindowClass(window), row.WindowClass))
        << TextToUtf8(WindowClass(window));
    const RECT r = RectInParent(window);
    EXPECT_EQ(r.left, row.Rect.left);
    EXPECT_EQ(r.top, row.Rect.top);
    EXPECT_EQ(r.right, row.Rect.right);
    EXPECT_EQ(r.bottom, row.Rect.bottom);
    EXPECT_EQ((GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0, row.Visible);
    EXPECT_EQ(IsWindowEnabled(window) != FALSE, row.Enabled);
    EXPECT_EQ(WindowText(window), row.Text);
    // Identifiers are handed out as the controls are made: in layout order.
    EXPECT_GT(GetDlgCtrlID(window), lastId);
    lastId = GetDlgCtrlID(window);
  }
  // The browser is in the layout but not made; the timers have no window of their own.
  EXPECT_EQ(Main->FindComponent(u"wb1"), nullptr);
  EXPECT_EQ(Main->tmr1->Interval(), 1000u);
  EXPECT_TRUE(Main->tmr1->Enabled());
  EXPECT_EQ(Main->tmr2->Interval(), 1000u);
  EXPECT_FALSE(Main->tmr2->Enabled());
  EXPECT_EQ(Main->Calls[u"FormCreate"], 1);
}

TEST_F(MainFormTest, WindowIsFixedTopmostWithoutBorderIconsAndCentred) {
  HWND window = Main->Handle();
  EXPECT_EQ(WindowText(window), u"Install");
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so the result is compared with the whole
  // mask. A test for non-zero would also accept a border without a title bar.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_EQ(style & (WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
  EXPECT_NE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, 602);
  EXPECT_EQ(client.bottom, 387);
  RECT frame;
  GetWindowRect(window, &frame);
  // Left plus right is twice the centre, which equals the screen width when the window is centred.
  // One pixel is allowed for halving an odd gap: a 605-pixel window on a 1366-pixel screen starts
  // at 380 and ends at 985, which adds up to 1365.
  EXPECT_NEAR(frame.left + frame.right, GetSystemMetrics(SM_CXSCREEN), 1);
  EXPECT_NEAR(frame.top + frame.bottom, GetSystemMetrics(SM_CYSCREEN), 1);
  LOGBRUSH brush = {};
  GetObjectW(Main->Brush(), sizeof(brush), &brush);
  EXPECT_EQ(brush.lbColor, RGB(255, 255, 255));
  // Shown only by the message loop, once OnCreate is through.
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(MainFormTest, FontsAreTahomaAtTheirPixelHeights) {
  const std::pair<HWND, LONG> rows[] = {
      {Main->Handle(), -10},           {Main->img1->Handle(), -10},
      {Main->pb1->Handle(), -10},      {Main->btnNext->Handle(), -15},
      {Main->btnLanch->Handle(), -15}, {Main->lblFail->Handle(), -13},
      {Main->btnRetry->Handle(), -15},
  };
  for (const auto& [window, height] : rows) {
    SCOPED_TRACE(TextToUtf8(WindowClass(window)));
    const LOGFONTW font = FontOf(window);
    EXPECT_EQ(font.lfHeight, height);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(font.lfFaceName)), u"Tahoma");
  }
}

TEST_F(MainFormTest, DefaultButtonAndTabOrder) {
  EXPECT_EQ(Main->DefaultButton(), Main->btnNext);
  EXPECT_EQ(GetWindowLongW(Main->btnNext->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(GetWindowLongW(Main->btnLanch->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
  const LRESULT id = SendMessageW(Main->Handle(), DM_GETDEFID, 0, 0);
  EXPECT_EQ(HIWORD(id), DC_HASDEFID);
  EXPECT_EQ(LOWORD(id), GetDlgCtrlID(Main->btnNext->Handle()));

  // wb1 comes first in the layout's order but is not made; the picture, not in the order,
  // comes after those that are. The sentence on a failure is read before its button.
  const std::vector<TControl*> expected = {Main->btnNext, Main->pb1,      Main->btnLanch,
                                           Main->lblFail, Main->btnRetry, Main->img1};
  EXPECT_EQ(Main->TabOrder(), expected);
  std::vector<HWND> children;
  for (HWND child = GetWindow(Main->Handle(), GW_CHILD); child;
       child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  ASSERT_EQ(children.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(children[i], expected[i]->Handle());
}

// The failure's sentence and button take the bar's place in the bottom band, side by side, and
// the sentence is read as plain text: a STATIC that neither takes focus nor reads '&'.
TEST_F(MainFormTest, FailureControlsShareTheBottomBandWithoutOverlapping) {
  const RECT text = RectInParent(Main->lblFail->Handle());
  const RECT button = RectInParent(Main->btnRetry->Handle());
  for (const RECT& r : {text, button}) {
    EXPECT_GE(r.left, 0);
    EXPECT_LE(r.right, 602);
    EXPECT_GE(r.top, 327);
    EXPECT_LE(r.bottom, 387);
  }
  RECT common;
  EXPECT_FALSE(IntersectRect(&common, &text, &button));
  const LONG style = GetWindowLongW(Main->lblFail->Handle(), GWL_STYLE);
  EXPECT_EQ(style & WS_TABSTOP, 0);
  EXPECT_NE(style & SS_NOPREFIX, 0);
  EXPECT_NE(GetWindowLongW(Main->btnRetry->Handle(), GWL_STYLE) & WS_TABSTOP, 0);
  EXPECT_EQ(GetWindowLongW(Main->btnRetry->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
}

TEST_F(MainFormTest, BannerIsTheCarriedPngDrawnUnscaledAtTheTopLeft) {
  auto* banner = dynamic_cast<TPNGImage*>(Main->img1->Picture().Graphic());
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->Width(), 600);
  EXPECT_EQ(banner->Height(), 326);

  // The layout's record is the length byte, the class name, the count and the file itself.
  std::ifstream file("Z:" TARVELO_BANNER_FILE, std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_GT(png.size(), 8u);
  const std::string record = TLayout::FromResource(u"MAIN").Elements.at(1).Bytes(u"picture");
  // The size is written as four bytes, lowest first: 0x00012345 would become 45 23 01 00. The
  // shift binds tighter than &, so n >> 8 & 0xFF means (n >> 8) & 0xFF.
  const uint32_t n = uint32_t(png.size());
  const std::string head = std::string("\x09TPNGImage") + char(n & 0xFF) + char(n >> 8 & 0xFF) +
                           char(n >> 16 & 0xFF) + char(n >> 24);
  EXPECT_EQ(record, head + png);

  // On screen: the picture's pixels at the control's top-left, the form's white beside them.
  TBitmap expected;
  expected.Assign(banner);
  Main->Show();
  PumpFor(100);
  HDC screen = GetDC(Main->img1->Handle());
  const POINT inside[] = {{0, 0}, {599, 0}, {0, 325}, {599, 325}, {300, 100}, {150, 172}};
  for (const POINT& p : inside) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const COLORREF want = GetPixel(expected.Canvas().Handle(), p.x, p.y);
    const COLORREF got = GetPixel(screen, p.x, p.y);
    EXPECT_NEAR(GetRValue(got), GetRValue(want), 2);
    EXPECT_NEAR(GetGValue(got), GetGValue(want), 2);
    EXPECT_NEAR(GetBValue(got), GetBValue(want), 2);
  }
  // Column 600 is the first one right of the picture, and 601, 326 is the last pixel of the 602 by
  // 327 control. Stretching the picture to the control would cover both.
  EXPECT_EQ(GetPixel(screen, 600, 0), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(screen, 601, 326), RGB(255, 255, 255));
  ReleaseDC(Main->img1->Handle(), screen);
}

TEST_F(MainFormTest, ProgressBarKeepsItsPositionWithinItsRange) {
  HWND bar = Main->pb1->Handle();
  PBRANGE range = {};
  SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 100);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 0);
  // Each pair is the value set and the value the bar must report. The -5 comes while the bar
  // stands at 100, so its 0 cannot be left over from the step before.
  const std::pair<int32_t, LRESULT> rows[] = {{42, 42}, {100, 100}, {150, 100}, {-5, 0}, {99, 99}};
  for (const auto& [set, shown] : rows) {
    Main->pb1->SetPosition(set);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), shown) << "set " << set;
  }
}

TEST_F(MainFormTest, TimersTickWhileEnabledOnly) {
  // tmr1 as the layout has it: enabled, one second.
  ASSERT_TRUE(PumpUntil([&] { return Main->Calls[u"tmr1Timer"] >= 1; }, 5000));
  EXPECT_EQ(Main->Calls[u"tmr2Timer"], 0);
  Main->tmr1->SetEnabled(false);

  Main->tmr2->SetInterval(30);
  Main->tmr2->SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return Main->Calls[u"tmr2Timer"] >= 3; }, 5000));
  Main->tmr2->SetEnabled(false);
  PumpFor(50);  // a tick already queued may still arrive
  const int ticks = Main->Calls[u"tmr2Timer"];
  const int first = Main->Calls[u"tmr1Timer"];
  PumpFor(300);
  EXPECT_EQ(Main->Calls[u"tmr2Timer"], ticks);
  EXPECT_EQ(Main->Calls[u"tmr1Timer"], first);
}

TEST_F(MainFormTest, ClicksReachEnabledButtonsOnly) {
  Main->Show();
  // SendMessageW returns after the button has handled the click, so the count can be read at once
  // without pumping messages.
  SendMessageW(Main->btnNext->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(Main->Calls[u"btnNextClick"], 0) << "the disabled Install button took a click";
  Main->btnNext->SetEnabled(true);
  SendMessageW(Main->btnNext->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(Main->Calls[u"btnNextClick"], 1);

  Main->btnNext->SetVisible(false);
  Main->btnLanch->SetVisible(true);
  SendMessageW(Main->btnLanch->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(Main->Calls[u"btnLanchClick"], 1);
  // The owner-drawn button's caption is still its window text.
  Main->btnLanch->SetCaption(u"Start Now(10)");
  EXPECT_EQ(WindowText(Main->btnLanch->Handle()), u"Start Now(10)");
  PumpFor(50);  // paints it, double-buffered
  EXPECT_TRUE(IsWindowVisible(Main->btnLanch->Handle()));
}

TEST_F(MainFormTest, ErrorInAHandlerIsShownAndTheWindowStaysAsItWas) {
  TErrorCatcher errors;
  Main->Show();
  Main->btnNext->SetEnabled(true);
  Main->btnNext->OnClick = [](TObject*) {
    throw Exception(u"Cannot create the file C:\\users\\x\\Temp\\a.tmp");
  };
  Main->tmr2->OnTimer = [&](TObject*) {
    // Switched off before the throw, as nothing after it would run; left on, the timer would fire
    // every 10 ms and add more errors.
    Main->tmr2->SetEnabled(false);
    throw std::runtime_error("timer fault");
  };
  SendMessageW(Main->btnNext->Handle(), BM_CLICK, 0, 0);
  Main->tmr2->SetInterval(10);
  Main->tmr2->SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return errors.Texts.size() >= 2; }, 5000));
  EXPECT_EQ(errors.Texts[0], u"Cannot create the file C:\\users\\x\\Temp\\a.tmp");
  EXPECT_EQ(errors.Texts[1], u"timer fault");
  EXPECT_TRUE(IsWindowVisible(Main->Handle()));
  EXPECT_TRUE(IsWindowVisible(Main->btnNext->Handle()));
  EXPECT_FALSE(IsWindowVisible(Main->pb1->Handle()));
  EXPECT_EQ(WindowText(Main->Handle()), u"Install");
  EXPECT_FALSE(Application().Terminated());
}

void CALLBACK EndStuckLoop(HWND, UINT, UINT_PTR, DWORD) { Application().Terminate(); }

// Every way of closing the window ends the loop and runs the destroy handler once.
TEST_F(MainFormTest, EveryCloseEndsTheLoopAndDestroysOnce) {
  struct TRow {
    const char* Name;
    std::function<void(HWND)> Close;
    int DestroyedInLoop;  // the session's end cannot wait for the loop's return
  };
  // Bit 29 of the key message's lParam says that Alt is held down. The session's end is the one
  // row that expects the destroy handler to have run by the time Run returns: once WM_ENDSESSION
  // has been handled, the system may end the process at any moment.
  const TRow rows[] = {
      {"WM_CLOSE", [](HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); }, 0},
      {"Alt+F4", [](HWND w) { PostMessageW(w, WM_SYSKEYDOWN, VK_F4, 1u << 29); }, 0},
      {"SC_CLOSE", [](HWND w) { PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0); }, 0},
      {"session end",
       [](HWND w) {
         EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
         SendMessageW(w, WM_ENDSESSION, TRUE, 0);
       },
       1},
      {"window gone", [](HWND w) { DestroyWindow(w); }, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    if (!Main) Main = Application().CreateForm<TTestMain>();
    // The counts outlive the form, which DestroyForms frees.
    std::shared_ptr<std::map<std::u16string, int>> calls = Main->Log;
    HWND window = Main->Handle();
    // Queued and not called here, since DestroyWindow would act at once and destroy the window
    // before the loop had started. The captured row lives in the rows array, which outlasts the
    // loop.
    QueueOnMainThread([&row, window] { row.Close(window); });
    // A loop that does not end fails the test after 10 s instead of hanging it.
    const UINT_PTR guard = SetTimer(nullptr, 0, 10000, EndStuckLoop);
    const ULONGLONG started = GetTickCount64();
    Application().Run();
    // A guard left running would fire during a later row and end that row's loop, hiding one that
    // does not stop by itself.
    KillTimer(nullptr, guard);
    // A loop stopped by the guard has run for about 10000 ms and so exceeds this limit; one ended
    // by its own close takes far less.
    EXPECT_LT(GetTickCount64() - started, 9000u) << "the loop did not end";
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ((*calls)[u"FormDestroy"], row.DestroyedInLoop);
    Application().DestroyForms();
    Main = nullptr;
    // The total is 1 either way: 0 in the loop and 1 from DestroyForms, or 1 in the loop and none
    // after it.
    EXPECT_EQ((*calls)[u"FormDestroy"], 1);
  }
}

TEST(ResourcesTest, VersionManifestAndIcon) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
  // VerQueryValueW returns pointers into info and copies nothing, so info must stay unchanged for
  // as long as value is used.
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductName", &value, &length));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"Tarvelo Downloader");
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &value, &length));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"1.0.0.1");
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);

  HRSRC manifest = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  // Resource data has no terminating zero, so its size is passed along. It belongs to the loaded
  // module and is not freed.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(nullptr, manifest))),
                         SizeofResource(nullptr, manifest));
  for (const char* part : {"level=\"asInvoker\"",
                           "name=\"Microsoft.Windows.Common-Controls\" "
                           "version=\"6.0.0.0\"",
                           ">false</dpiAware>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }

  HICON icon =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, 32, 32, 0));
  EXPECT_NE(icon, nullptr);
  if (icon) DestroyIcon(icon);

  // The two libraries come only with a build that is given them.
  const bool carried = TARVELO_CARRIES_OPENSSL;
  EXPECT_EQ(FindResourceW(nullptr, L"LIBCRYPTO", MAKEINTRESOURCEW(10)) != nullptr, carried);
  EXPECT_EQ(FindResourceW(nullptr, L"libssl", MAKEINTRESOURCEW(10)) != nullptr, carried);
}

}  // namespace
