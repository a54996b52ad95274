#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/os/Exception.h"
#include "platform/os/MainThread.h"

namespace {

std::mutex gLock;
std::condition_variable gArrived;
std::deque<std::function<void()>> gQueue;
std::thread::id gMainThread;
bool gHaveMainThread = false;
std::atomic<bool> gEnding{false};

}  // namespace

void InitMainThread() {
  std::lock_guard<std::mutex> lock(gLock);
  gMainThread = std::this_thread::get_id();
  gHaveMainThread = true;
}

bool IsMainThread() {
  std::lock_guard<std::mutex> lock(gLock);
  return gHaveMainThread && gMainThread == std::this_thread::get_id();
}

void QueueOnMainThread(std::function<void()> Fn) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    gQueue.push_back(std::move(Fn));
  }
  gArrived.notify_all();
}

void RunOnMainThread(const std::function<void()>& Fn) {
  if (IsMainThread()) {
    Fn();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!gHaveMainThread) throw Exception(u"No main thread to hand over to");
  }
  // The caller waits on its own flag; the queued call only points at this frame, which
  // outlives it because the caller cannot return before the flag is set.
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr failure;
  QueueOnMainThread([&] {
    try {
      Fn();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(doneLock);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock<std::mutex> lock(doneLock);
  doneSignal.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

bool DispatchMainThread(uint32_t TimeoutMs) {
  std::deque<std::function<void()>> ready;
  {
    std::unique_lock<std::mutex> lock(gLock);
    gArrived.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [] { return !gQueue.empty(); });
    ready.swap(gQueue);
  }
  // Calls queued while these run wait for the next round, so a call that queues itself
  // cannot keep this one from returning.
  for (auto& fn : ready) fn();
  return !ready.empty();
}

// Only hand-overs come through the queue here.
bool DispatchHandOvers(uint32_t TimeoutMs) { return DispatchMainThread(TimeoutMs); }

void SetMainThreadEnding(bool Ending) { gEnding = Ending; }
bool MainThreadEnding() { return gEnding; }
// There is no message loop to apply it to.
void SetMainThreadMessageHook(TMessageHook) {}
