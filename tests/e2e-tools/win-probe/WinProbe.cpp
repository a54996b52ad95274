// tarvelo-win-probe COMMAND [OPTIONS]: finds the top-level windows of other programs by class
// and caption, and their controls by class, text and id; prints what it finds as
// `key=value` lines, waits for a state, watches a window change, clicks, closes.
// Exit codes: 0 done, 1 nothing matched in time (or the watched window outlived the
// time-out), 2 bad arguments.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/Text.h"
#include "platform/os/Win.h"
// After windows.h, which it needs.
#include <commctrl.h>

namespace {

constexpr char kUsage[] =
    "usage: tarvelo-win-probe list|wait|watch|click|close [OPTIONS]\n"
    "  window:  --class NAME  --title TEXT  --title-prefix TEXT  --desktop NAME\n"
    "  control: --control-class NAME  --text TEXT  --text-prefix TEXT  --id N\n"
    "  state:   --enabled | --disabled  --visible | --hidden\n"
    "  --timeout MS (default 5000)  --interval MS (default 50)  --mouse (click by mouse)\n";

// Another program's window may hang; no single message waits longer than this.
constexpr UINT kMessageTimeoutMs = 2000;

void Print(const std::string& line) { WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), line + "\n"); }
void Complain(const std::string& line) {
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), "tarvelo-win-probe: " + line + "\n");
}

// A text value in double quotes, with backslash escapes for quotes, backslashes and control
// characters, so that every item stays on one line.
std::string Quote(const std::u16string& text) {
  std::string out = "\"";
  for (char c : TextToUtf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 32) {
          char hex[8];
          wsprintfA(hex, "\\x%02X", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Hex(HWND window) {
  char text[16];
  wsprintfA(text, "0x%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
  return text;
}
std::string Num(int64_t value) { return std::to_string(value); }

// The text may change between the two messages: a buffer that came back full is read again,
// larger, so that a longer new caption is not cut to the old one's length.
std::u16string WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs,
                           &length))
    return u"";
  std::vector<wchar_t> buffer(length + 1 > 1024 ? length + 1 : 1024);
  for (int round = 0; round < 4; ++round) {
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(),
                             reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                             kMessageTimeoutMs, &got))
      return u"";
    if (got + 1 < buffer.size() || round == 3)
      return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()),
                            got < buffer.size() ? got : buffer.size() - 1);
    buffer.resize(buffer.size() * 4);
  }
  return u"";
}

std::u16string ClassOf(HWND window) {
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  return std::u16string(reinterpret_cast<const char16_t*>(name), n > 0 ? n : 0);
}

// What the probe knows of one window or control at one moment.
struct TItem {
  HWND handle = nullptr;
  HWND parent = nullptr;  // the top-level window, for a control
  int id = 0;
  std::u16string className, text;
  bool visible = false, enabled = false;
  RECT screen{};       // the whole window, in screen coordinates
  POINT clientAt{};    // a window: its client area's origin on the screen; a control: its own
                       // origin in the top-level window's client area
  SIZE clientSize{};   // a window: its client area's size
  bool isBar = false;  // a progress bar, with its position and range
  int pos = 0, low = 0, high = 0;

  std::string Line() const {
    std::string line =
        parent ? "control hwnd=" + Hex(handle) + " parent=" + Hex(parent) + " id=" + Num(id)
               : "window hwnd=" + Hex(handle);
    line += " class=" + Quote(className) + " text=" + Quote(text) +
            " visible=" + (visible ? "1" : "0") + " enabled=" + (enabled ? "1" : "0") +
            " x=" + Num(screen.left) + " y=" + Num(screen.top) +
            " w=" + Num(screen.right - screen.left) + " h=" + Num(screen.bottom - screen.top) +
            " client-x=" + Num(clientAt.x) + " client-y=" + Num(clientAt.y);
    if (!parent) line += " client-w=" + Num(clientSize.cx) + " client-h=" + Num(clientSize.cy);
    if (isBar) line += " pos=" + Num(pos) + " min=" + Num(low) + " max=" + Num(high);
    return line;
  }
};

TItem Describe(HWND window, HWND topLevel) {
  TItem item;
  item.handle = window;
  item.parent = window == topLevel ? nullptr : topLevel;
  item.id = item.parent ? GetDlgCtrlID(window) : 0;
  item.className = ClassOf(window);
  item.text = WindowText(window);
  item.visible = IsWindowVisible(window) != FALSE;
  item.enabled = IsWindowEnabled(window) != FALSE;
  GetWindowRect(window, &item.screen);
  if (item.parent) {
    POINT origin{item.screen.left, item.screen.top};
    ScreenToClient(topLevel, &origin);
    item.clientAt = origin;
  } else {
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    item.clientAt = origin;
    item.clientSize = {client.right, client.bottom};
  }
  if (SameTextAscii(item.className, u"msctls_progress32")) {
    item.isBar = true;
    DWORD_PTR value = 0;
    // Each value comes back as the answer itself: no memory of ours crosses to the program.
    if (SendMessageTimeoutW(window, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs, &value))
      item.pos = static_cast<int>(value);
    if (SendMessageTimeoutW(window, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs,
                            &value))
      item.low = static_cast<int>(value);
    if (SendMessageTimeoutW(window, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs,
                            &value))
      item.high = static_cast<int>(value);
  }
  return item;
}

struct TTextMatch {
  std::optional<std::u16string> exact, prefix;
  bool Matches(const std::u16string& text) const {
    if (exact && text != *exact) return false;
    if (prefix && text.compare(0, prefix->size(), *prefix) != 0) return false;
    return true;
  }
  bool Given() const { return exact || prefix; }
};

struct TOptions {
  std::u16string command;
  std::optional<std::u16string> windowClass, controlClass, desktop;
  TTextMatch title, text;
  std::optional<int> id;
  std::optional<bool> enabled, visible;
  int timeoutMs = 5000;
  int intervalMs = 50;
  bool mouse = false;

  bool ControlWanted() const { return controlClass || text.Given() || id; }
  bool WindowMatches(const TItem& w) const {
    return (!windowClass || SameTextAscii(w.className, *windowClass)) && title.Matches(w.text);
  }
  bool ControlMatches(const TItem& c) const {
    return (!controlClass || SameTextAscii(c.className, *controlClass)) && text.Matches(c.text) &&
           (!id || c.id == *id);
  }
  bool StateMatches(const TItem& item) const {
    return (!enabled || item.enabled == *enabled) && (!visible || item.visible == *visible);
  }
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> TopLevelWindows(const TOptions& options) {
  std::vector<HWND> windows;
  if (options.desktop) {
    HDESK desktop =
        OpenDesktopW(WideZ(*options.desktop), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
    if (!desktop) return windows;
    EnumDesktopWindows(desktop, CollectWindow, reinterpret_cast<LPARAM>(&windows));
    CloseDesktop(desktop);
  } else {
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  }
  return windows;
}

// The matching top-level windows, each with all of its controls (the descendants, in the
// system's order: creation order within each parent).
struct TSnapshot {
  TItem window;
  std::vector<TItem> controls;
};

TSnapshot Snap(HWND window) {
  TSnapshot snapshot;
  snapshot.window = Describe(window, window);
  std::vector<HWND> children;
  EnumChildWindows(window, CollectWindow, reinterpret_cast<LPARAM>(&children));
  for (HWND child : children) {
    TItem item = Describe(child, window);
    // A control destroyed while it was read answers with nothing: it counts as gone.
    if (IsWindow(child)) snapshot.controls.push_back(std::move(item));
  }
  return snapshot;
}

std::vector<TSnapshot> Matching(const TOptions& options) {
  std::vector<TSnapshot> found;
  for (HWND window : TopLevelWindows(options)) {
    TItem item = Describe(window, window);
    if (!options.WindowMatches(item)) continue;
    found.push_back(Snap(window));
  }
  return found;
}

// The first item that the command is about: a control when control options were given,
// else the window; in the state asked for. Polls until one is there or the time is up.
std::optional<TItem> Find(const TOptions& options, int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  for (;;) {
    for (const TSnapshot& s : Matching(options)) {
      if (!options.ControlWanted()) {
        if (options.StateMatches(s.window)) return s.window;
        continue;
      }
      for (const TItem& c : s.controls)
        if (options.ControlMatches(c) && options.StateMatches(c)) return c;
    }
    if (GetTickCount64() >= deadline) return std::nullopt;
    Sleep(options.intervalMs);
  }
}

int NotFound(const TOptions& options) {
  Complain("no " + std::string(options.ControlWanted() ? "control" : "window") +
           " matched within " + Num(options.timeoutMs) + " ms");
  return 1;
}

int List(const TOptions& options) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(options.timeoutMs);
  for (;;) {
    bool any = false;
    for (const TSnapshot& s : Matching(options)) {
      std::vector<const TItem*> controls;
      for (const TItem& c : s.controls)
        if (!options.ControlWanted() || options.ControlMatches(c)) controls.push_back(&c);
      if (options.ControlWanted() && controls.empty()) continue;
      any = true;
      Print(s.window.Line());
      for (const TItem* c : controls) Print(c->Line());
    }
    if (any) return 0;
    if (GetTickCount64() >= deadline) return NotFound(options);
    Sleep(options.intervalMs);
  }
}

int Wait(const TOptions& options) {
  const std::optional<TItem> item = Find(options, options.timeoutMs);
  if (!item) return NotFound(options);
  Print(item->Line());
  return 0;
}

int Click(TOptions options) {
  if (!options.ControlWanted()) {
    Complain("click needs a control: --control-class, --text, --text-prefix or --id");
    return 2;
  }
  // A disabled button ignores a click: wait until it takes one.
  if (!options.enabled) options.enabled = true;
  const std::optional<TItem> item = Find(options, options.timeoutMs);
  if (!item) return NotFound(options);
  if (options.mouse) {
    const int x = (item->screen.right - item->screen.left) / 2;
    const int y = (item->screen.bottom - item->screen.top) / 2;
    PostMessageW(item->handle, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(item->handle, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  } else {
    // Posted, so that a handler that runs long (or a message box) does not hold the probe.
    PostMessageW(item->handle, BM_CLICK, 0, 0);
  }
  Print("clicked " + item->Line());
  return 0;
}

int Close(const TOptions& options) {
  if (options.ControlWanted()) {
    Complain("close takes only window options");
    return 2;
  }
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(options.timeoutMs);
  const std::optional<TItem> item = Find(options, options.timeoutMs);
  if (!item) return NotFound(options);
  PostMessageW(item->handle, WM_CLOSE, 0, 0);
  Print("closed " + item->Line());
  // Done once the window is gone, which is what a caller waits for.
  while (IsWindow(item->handle)) {
    if (GetTickCount64() >= deadline) {
      Complain("the window is still there after " + Num(options.timeoutMs) + " ms");
      return 1;
    }
    Sleep(options.intervalMs);
  }
  return 0;
}

// Prints the window and its controls once, then every item whose line changes, with the
// milliseconds since the probe started, until the window is gone or the time is up.
int Watch(const TOptions& options) {
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG deadline = start + static_cast<ULONGLONG>(options.timeoutMs);
  TOptions windowOnly = options;
  windowOnly.controlClass.reset();
  windowOnly.text = {};
  windowOnly.id.reset();
  const std::optional<TItem> window = Find(windowOnly, options.timeoutMs);
  if (!window) return NotFound(windowOnly);
  std::map<HWND, std::string> last;
  for (;;) {
    const std::string t = "t=" + Num(static_cast<int64_t>(GetTickCount64() - start)) + " ";
    if (!IsWindow(window->handle)) {
      Print(t + "gone hwnd=" + Hex(window->handle));
      return 0;
    }
    const TSnapshot s = Snap(window->handle);
    // Gone while it was read: what it answered on the way out is no state of its own.
    if (!IsWindow(window->handle)) continue;
    std::map<HWND, std::string> now;
    now[s.window.handle] = s.window.Line();
    for (const TItem& c : s.controls)
      if (!options.ControlWanted() || options.ControlMatches(c)) now[c.handle] = c.Line();
    // In the window's own order: the window first, then its controls.
    std::vector<HWND> order{s.window.handle};
    for (const TItem& c : s.controls) order.push_back(c.handle);
    for (HWND h : order) {
      auto it = now.find(h);
      if (it == now.end()) continue;
      auto before = last.find(h);
      if (before == last.end() || before->second != it->second) Print(t + it->second);
    }
    for (const auto& [h, line] : last)
      if (!now.count(h)) Print(t + "removed hwnd=" + Hex(h));
    last = std::move(now);
    if (GetTickCount64() >= deadline) {
      Complain("the window is still there after " + Num(options.timeoutMs) + " ms");
      return 1;
    }
    Sleep(options.intervalMs);
  }
}

bool ParseOptions(int argc, wchar_t** argv, TOptions& options) {
  if (argc < 2) return false;
  options.command = FromWide(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::u16string arg = FromWide(argv[i]);
    auto value = [&](std::u16string& out) {
      if (i + 1 >= argc) return false;
      out = FromWide(argv[++i]);
      return true;
    };
    auto number = [&](int& out, int least) {
      std::u16string text;
      return value(text) && TryStrToInt(text, out) && out >= least;
    };
    std::u16string text;
    int n = 0;
    if (arg == u"--class" && value(text)) {
      options.windowClass = text;
    } else if (arg == u"--title" && value(text)) {
      options.title.exact = text;
    } else if (arg == u"--title-prefix" && value(text)) {
      options.title.prefix = text;
    } else if (arg == u"--desktop" && value(text)) {
      options.desktop = text;
    } else if (arg == u"--control-class" && value(text)) {
      options.controlClass = text;
    } else if (arg == u"--text" && value(text)) {
      options.text.exact = text;
    } else if (arg == u"--text-prefix" && value(text)) {
      options.text.prefix = text;
    } else if (arg == u"--id" && number(n, 0)) {
      options.id = n;
    } else if (arg == u"--enabled" || arg == u"--disabled") {
      options.enabled = arg == u"--enabled";
    } else if (arg == u"--visible" || arg == u"--hidden") {
      options.visible = arg == u"--visible";
    } else if (arg == u"--timeout" && number(options.timeoutMs, 0)) {
    } else if (arg == u"--interval" && number(options.intervalMs, 1)) {
    } else if (arg == u"--mouse") {
      options.mouse = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), kUsage);
    return 2;
  }
  if (options.command == u"list") return List(options);
  if (options.command == u"wait") return Wait(options);
  if (options.command == u"watch") return Watch(options);
  if (options.command == u"click") return Click(options);
  if (options.command == u"close") return Close(options);
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), kUsage);
  return 2;
}
