#include "platform/os/Thread.h"

#include "platform/os/Exception.h"
#include "platform/os/Text.h"

TThread::TThread([[maybe_unused]] bool CreateSuspended) {}

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  if (FStarted.exchange(true)) return;
  const bool freeOnTerminate = FreeOnTerminate;
  try {
    if (freeOnTerminate) {
      // The new thread may delete this object at once: touch no member after making it.
      std::thread(&TThread::Run, this, true).detach();
      return;
    }
    std::lock_guard<std::mutex> lock(FJoinLock);
    FThread = std::thread(&TThread::Run, this, false);
  } catch (const std::exception& e) {
    // No thread was made (std::system_error, or no memory for its state), so the object is still
    // the caller's, unstarted.
    FStarted.store(false);
    throw Exception(u"Cannot create a thread: " + Utf8ToText(e.what()));
  }
}

void TThread::Terminate() { FTerminated.store(true); }

bool TThread::Terminated() const { return FTerminated.load(); }

bool TThread::Finished() const { return FFinished.load(); }

void TThread::WaitFor() {
  std::lock_guard<std::mutex> lock(FJoinLock);
  if (!FThread.joinable()) return;
  // A thread cannot join itself; from inside, the wait would never end.
  if (FThread.get_id() == std::this_thread::get_id()) return;
  FThread.join();
}

void TThread::Run(bool freeOnTerminate) {
  try {
    Execute();
  } catch (...) {
  }
  FFinished.store(true);
  if (freeOnTerminate) delete this;
}
