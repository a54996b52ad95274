#include <atomic>
#include <exception>
#include <thread>

#include "platform/os/Exception.h"
#include "platform/os/MainThread.h"
#include "platform/os/Win.h"

// Hand-overs are messages to a message-only window of the main thread: a sent message for a
// call that the sender waits for, a posted one for a queued call. Both run wherever the main
// thread dispatches messages, its own loop and modal loops alike.
namespace {

constexpr UINT kRunMessage = WM_APP + 0x101;    // lParam: TRun*, the sender waits
constexpr UINT kQueueMessage = WM_APP + 0x102;  // lParam: std::function<void()>*, ours to free
constexpr UINT kMarkMessage = WM_APP + 0x103;   // wParam: the round of DispatchMainThread
const wchar_t kClassName[] = L"TarveloMainThreadHandOver";

struct TRun {
  const std::function<void()>* fn;
  std::exception_ptr failure;
};

std::atomic<HWND> gWindow{nullptr};
std::atomic<DWORD> gMainThreadId{0};
// Counts hand-overs run, so that DispatchMainThread also notices a sent one, which
// PeekMessage runs without returning it.
std::atomic<unsigned> gRuns{0};
std::atomic<bool> gEnding{false};
std::atomic<TMessageHook> gMessageHook{nullptr};

// Takes a quit message that waits in the queue. It is not left there: a pending quit wakes
// every later wait at once, and a loop that waits for something would spin. The loop further
// out learns of it from the flag.
bool TakeQuit() {
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return false;
  gEnding = true;
  return true;
}

LRESULT CALLBACK HandOverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunMessage) {
    auto* run = reinterpret_cast<TRun*>(lParam);
    try {
      (*run->fn)();
    } catch (...) {
      run->failure = std::current_exception();
    }
    ++gRuns;
    return 0;
  }
  if (message == kQueueMessage) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lParam);
    try {
      (*fn)();
    } catch (...) {
      // A queued call has no one to report to; the main loop must go on.
    }
    delete fn;
    ++gRuns;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void InitMainThread() {
  const DWORD self = GetCurrentThreadId();
  if (gWindow.load() && gMainThreadId.load() == self) return;
  WNDCLASSW cls = {};
  cls.lpfnWndProc = HandOverProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = kClassName;
  RegisterClassW(&cls);  // fails harmlessly when a thread before this one registered it
  HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  if (!window)
    throw Exception(u"Cannot create the main thread's hand-over window: " +
                    SysErrorMessage(GetLastError()));
  gMainThreadId.store(self);
  gWindow.store(window);
}

bool IsMainThread() { return gWindow.load() && gMainThreadId.load() == GetCurrentThreadId(); }

void RunOnMainThread(const std::function<void()>& Fn) {
  if (IsMainThread()) {
    Fn();
    return;
  }
  HWND window = gWindow.load();
  if (!window) throw Exception(u"No main thread to hand over to");
  TRun run{&Fn, nullptr};
  SendMessageW(window, kRunMessage, 0, reinterpret_cast<LPARAM>(&run));
  if (run.failure) std::rethrow_exception(run.failure);
}

void QueueOnMainThread(std::function<void()> Fn) {
  HWND window = gWindow.load();
  if (!window) throw Exception(u"No main thread to hand over to");
  auto* fn = new std::function<void()>(std::move(Fn));
  if (!PostMessageW(window, kQueueMessage, 0, reinterpret_cast<LPARAM>(fn))) {
    delete fn;
    throw Exception(u"Cannot queue a call for the main thread: " + SysErrorMessage(GetLastError()));
  }
}

void SetMainThreadEnding(bool Ending) { gEnding = Ending; }
bool MainThreadEnding() { return gEnding; }
void SetMainThreadMessageHook(TMessageHook Hook) { gMessageHook = Hook; }

bool DispatchMainThread(uint32_t TimeoutMs) {
  const unsigned runsBefore = gRuns.load();
  bool dispatched = false;
  MsgWaitForMultipleObjectsEx(0, nullptr, TimeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  // Messages come out in the order they were posted: a mark posted now ends this round, so
  // what the dispatched calls post in turn waits for the next one.
  static WPARAM round = 0;
  const WPARAM mark = ++round;
  HWND window = gWindow.load();
  // Without the mark (a full queue) the round takes all there is, which is only less fair.
  if (window) PostMessageW(window, kMarkMessage, mark, 0);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == kMarkMessage && msg.hwnd == window) {
      if (msg.wParam == mark) break;
      continue;  // left by a round that ended early
    }
    if (msg.message == WM_QUIT) {
      gEnding = true;
      return true;
    }
    const TMessageHook hook = gMessageHook.load();
    if (!hook || !hook(&msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    dispatched = true;
  }
  // A quit comes out only once nothing else is posted, so after the mark.
  if (TakeQuit()) return true;
  return dispatched || gRuns.load() != runsBefore;
}

bool DispatchHandOvers(uint32_t TimeoutMs) {
  const unsigned runsBefore = gRuns.load();
  HWND window = gWindow.load();
  if (!window) return false;
  // A peek runs the sent hand-overs whatever its filter, and takes the posted ones; Wine
  // hands out a quit whatever the filter, which is taken here as anywhere.
  const auto runArrived = [window] {
    MSG msg;
    while (PeekMessageW(&msg, window, kQueueMessage, kQueueMessage, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        gEnding = true;
        continue;
      }
      DispatchMessageW(&msg);
    }
    TakeQuit();
  };
  runArrived();
  if (gRuns.load() == runsBefore) {
    // Woken only by what arrives from now on: window messages that wait for the main loop
    // would otherwise wake it again and again.
    MsgWaitForMultipleObjectsEx(0, nullptr, TimeoutMs, QS_SENDMESSAGE | QS_POSTMESSAGE, 0);
    runArrived();
  }
  return gRuns.load() != runsBefore;
}
