// press-alt-f4 CLASS: Alt+F4 to the first top-level window of that class on this desktop, as
// the keyboard delivers it: WM_SYSKEYDOWN and WM_SYSKEYUP for F4 with Alt held, posted to the
// window's thread's focus (the window itself when nothing has the focus). Exit code 0 once
// posted, 1 when there is no such window.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HWND window = FindWindowW(argv[1], nullptr);
  if (!window) return 1;
  GUITHREADINFO info{sizeof(info)};
  HWND target = window;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) && info.hwndFocus)
    target = info.hwndFocus;
  // Repeat count 1, the scan code of F4, the context bit (Alt is down); the up message also
  // has the previous-state and transition bits.
  const LPARAM down = 1 | (0x3E << 16) | (1 << 29);
  const LPARAM up = down | (1u << 30) | (1u << 31);
  if (!PostMessageW(target, WM_SYSKEYDOWN, VK_F4, down)) return 1;
  PostMessageW(target, WM_SYSKEYUP, VK_F4, up);
  return 0;
}
