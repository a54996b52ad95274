/*
 * Brings up the application once for the whole test program and gives the tests a message loop
 * with a deadline, readers for window properties and a trap for shown errors. A global
 * environment, registered before main runs, starts the application and then the picture session,
 * and ends them in reverse. Waiting for a fixed time is the bounded wait with a condition that
 * never holds.
 */
#include "tests/ui/FormTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

#include "imaging/GPGraphics.h"

namespace {

// The picture classes are registered before any form is made, as in the program.
class TFormEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Application().Initialize();
    FPictures = std::make_unique<TGPGraphicsSession>();
  }
  void TearDown() override {
    Application().DestroyForms();
    FPictures.reset();
  }

 private:
  std::unique_ptr<TGPGraphicsSession> FPictures;
};

// The framework takes ownership of the environment and deletes it.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TFormEnvironment);

}  // namespace

bool PumpUntil(const std::function<bool()>& Done, uint32_t TimeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + TimeoutMs;
  while (!Done()) {
    const ULONGLONG now = GetTickCount64();
    // Asks once more, so a condition met at the last moment still counts.
    if (now >= deadline) return Done();
    // Slices of at most 20 ms, so Done is asked again soon.
    Application().ProcessMessages(uint32_t(std::min<ULONGLONG>(deadline - now, 20)));
  }
  return true;
}

void PumpFor(uint32_t Ms) {
  PumpUntil([] { return false; }, Ms);
}

std::u16string WindowText(HWND Window) {
  char16_t text[256] = {};
  const LRESULT n = SendMessageW(Window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
  return std::u16string(text, size_t(n));
}

std::u16string WindowClass(HWND Window) {
  char16_t name[64] = {};
  const int n = GetClassNameW(Window, Wide(name), 64);
  return std::u16string(name, size_t(n));
}

RECT RectInParent(HWND Window) {
  RECT r;
  GetWindowRect(Window, &r);
  // The rectangle is converted as its two corner points.
  MapWindowPoints(nullptr, GetParent(Window), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LOGFONTW FontOf(HWND Window) {
  LOGFONTW font = {};
  auto handle = reinterpret_cast<HFONT>(SendMessageW(Window, WM_GETFONT, 0, 0));
  EXPECT_NE(handle, nullptr) << "no font on " << TextToUtf8(WindowText(Window));
  if (handle) GetObjectW(handle, sizeof(font), &font);
  return font;
}

TErrorCatcher::TErrorCatcher() {
  // The handler holds this, so the destructor must put the old display back.
  FBefore =
      Application().SetErrorDisplay([this](const std::u16string& Text) { Texts.push_back(Text); });
}

TErrorCatcher::~TErrorCatcher() { Application().SetErrorDisplay(std::move(FBefore)); }
