#pragma once
// A thread object with the platform's semantics: created suspended or running, an Execute
// that the derived class supplies, a Terminated flag that Execute is meant to poll, and
// objects that free themselves once Execute ends.
//
// Ownership:
// - A thread that is not free-on-terminate belongs to its creator. Its destructor sets
//   Terminated and waits for Execute to end. That wait comes after the derived class's
//   members are gone and while the object already counts as a plain TThread, so a class whose
//   Execute uses its own members, or whose object may be destroyed before Execute has begun,
//   calls Terminate() and WaitFor() in its own destructor.
// - A free-on-terminate thread deletes itself right after Execute ends; once Start has
//   returned, nobody else may touch the object. If Start throws (the system could not make a
//   thread), the object is NOT deleted: the caller still owns it and decides what to do.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os/Object.h"

class TThread : public TObject {
 public:
  // The base never starts the thread itself: its constructor cannot run a derived Execute.
  // A class whose objects must run at once calls Start() as the last statement of its own
  // constructor (of the most derived class only).
  explicit TThread(bool CreateSuspended);
  ~TThread() override;

  // Starts the thread; a second call does nothing. Throws Exception when the system cannot
  // make a thread; the object then stays unstarted and may be started again. FreeOnTerminate
  // is read here: set it before Start.
  void Start();
  void Terminate();
  bool Terminated() const;
  // True once Execute has ended (never for a free-on-terminate object, which is gone then).
  bool Finished() const;
  // Waits until Execute has ended; returns at once when the thread was never started, and
  // when called from the thread itself. Not for free-on-terminate threads.
  void WaitFor();

  bool FreeOnTerminate = false;

  // Runs Method on the main thread and waits until it has run (see MainThread.h).
  static void Synchronize(const std::function<void()>& Method);

 protected:
  // Runs inside a catch-all: no exception ever escapes the thread.
  virtual void Execute() = 0;

 private:
  void Run(bool freeOnTerminate);

  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::mutex FJoinLock;  // guards FThread between Start, WaitFor and the destructor
  std::thread FThread;   // joinable only for a started thread that is not free-on-terminate
};
