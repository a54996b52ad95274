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
// messages) and dispatches what arrived; true when anything was dispatched.
bool DispatchMainThread(uint32_t TimeoutMs);
