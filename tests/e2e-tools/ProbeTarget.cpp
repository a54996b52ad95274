// probe-target: the window that the window probe's tests read and drive. Plain Win32:
// a window "Probe Target" of class TarveloProbeTarget at (50, 50) with a 400 x 200 client
// area, a progress bar (range 0 to 20) that a timer advances one step each 100 ms, a button
// "Wait" that turns into an enabled "Go" once the bar is full, and a button "Close".
// Each click on "Go" sets the caption to "Probe Target - clicked N". The exit code says how
// the window ended: 11 by "Close", 12 by WM_CLOSE, 13 on its own after 60 s (so that a test
// that lost it leaves nothing behind).
#include <string>

#include "platform/os/Win.h"
// After windows.h, which it needs.
#include <commctrl.h>

namespace {

constexpr int kGoId = 100;
constexpr int kCloseId = 101;
constexpr int kBarId = 102;
constexpr UINT_PTR kStepTimer = 1;
constexpr UINT_PTR kLifeTimer = 2;
constexpr int kSteps = 20;

HWND bar, goButton;
int clicks = 0;
int exitCode = 0;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      const auto instance = reinterpret_cast<CREATESTRUCTW*>(lParam)->hInstance;
      bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 10, 10, 380, 20, window,
                            reinterpret_cast<HMENU>(kBarId), instance, nullptr);
      SendMessageW(bar, PBM_SETRANGE32, 0, kSteps);
      goButton =
          CreateWindowExW(0, L"BUTTON", L"Wait", WS_CHILD | WS_VISIBLE | WS_DISABLED, 10, 50, 120,
                          30, window, reinterpret_cast<HMENU>(kGoId), instance, nullptr);
      CreateWindowExW(0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE, 270, 150, 120, 30, window,
                      reinterpret_cast<HMENU>(kCloseId), instance, nullptr);
      SetTimer(window, kStepTimer, 100, nullptr);
      SetTimer(window, kLifeTimer, 60000, nullptr);
      return 0;
    }
    case WM_TIMER:
      if (wParam == kLifeTimer) {
        exitCode = 13;
        DestroyWindow(window);
      } else if (SendMessageW(bar, PBM_DELTAPOS, 1, 0) + 1 >= kSteps) {
        KillTimer(window, kStepTimer);
        SetWindowTextW(goButton, L"Go");
        EnableWindow(goButton, TRUE);
      }
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kGoId && HIWORD(wParam) == BN_CLICKED) {
        SetWindowTextW(window, (L"Probe Target - clicked " + std::to_wstring(++clicks)).c_str());
      } else if (LOWORD(wParam) == kCloseId && HIWORD(wParam) == BN_CLICKED) {
        exitCode = 11;
        DestroyWindow(window);
      }
      return 0;
    case WM_CLOSE:
      exitCode = 12;
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(exitCode);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = L"TarveloProbeTarget";
  RegisterClassW(&windowClass);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  RECT frame{0, 0, 400, 200};
  AdjustWindowRect(&frame, style, FALSE);
  HWND window = CreateWindowExW(0, L"TarveloProbeTarget", L"Probe Target", style, 50, 50,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, nullptr);
  ShowWindow(window, SW_SHOW);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}
