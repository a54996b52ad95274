#pragma once
// The main thread and the hand-over to it. The main thread is the one that called
// InitMainThread (the program's entry, or a test's main) before any other thread exists.
// On Windows a hand-over is a message to a hidden window of the main thread, so it runs
// whenever that thread dispatches messages; on Linux a queue that DispatchMainThread drains.
#include <cstdint>
#include <functional>

void InitMainThread();
bool IsMainThread();

// Runs Fn on the main thread and returns once it has run; called on the main thread, it runs
// Fn at once. An exception that Fn raises is caught there and raised again in the caller.
void RunOnMainThread(const std::function<void()>& Fn);
// Queues Fn to run on the main thread later and returns at once.
void QueueOnMainThread(std::function<void()> Fn);

// On the main thread: waits up to TimeoutMs for hand-overs (and, on Windows, window
// messages) and dispatches what arrived; true when anything was dispatched. On Windows a quit
// message is taken too, by this and by DispatchHandOvers: it marks the program as ending
// (MainThreadEnding) for the loop further out, and the round ends.
bool DispatchMainThread(uint32_t TimeoutMs);
// On the main thread: waits up to TimeoutMs for hand-overs alone and runs what arrived; window
// messages stay queued. For a wait during which no window code may run (a window half gone).
// True when a hand-over ran.
bool DispatchHandOvers(uint32_t TimeoutMs);

// The program is ending: its main loop has been asked to quit. Waits on the main thread give
// up rather than go on, and nothing new is started.
void SetMainThreadEnding(bool Ending);
bool MainThreadEnding();

// Windows: the main loop's own handling of a message before it is dispatched (a form's
// keyboard: Alt+F4, Tab, Enter), which DispatchMainThread applies as well, so that the keys
// work the same while the main thread waits. Msg is a MSG*; true when the hook took it. The
// Linux half has no messages and ignores it.
using TMessageHook = bool (*)(void* Msg);
void SetMainThreadMessageHook(TMessageHook Hook);
