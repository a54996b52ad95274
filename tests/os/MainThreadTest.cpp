#include "platform/os/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/Thread.h"

#ifdef _WIN32
#include "platform/os/Win.h"
#endif

namespace {

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { InitMainThread(); }

  // Dispatches until the condition holds; false after a generous bound.
  static bool DispatchUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The short wait lets the condition be looked at again even if no call arrives, as when a
      // worker sets its flag after its last hand-over.
      DispatchMainThread(20);
    }
    return true;
  }
};

TEST_F(MainThreadTest, OnTheMainThreadARunHappensAtOnce) {
  EXPECT_TRUE(IsMainThread());
  int runs = 0;
  RunOnMainThread([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  std::thread([] { EXPECT_FALSE(IsMainThread()); }).join();
}

TEST_F(MainThreadTest, AWorkersRunHappensOnTheMainThreadAndIsWaitedFor) {
  const auto main = std::this_thread::get_id();
  std::atomic<bool> ranOnMain{false}, sawEffect{false}, workerDone{false};
  int value = 0;  // written on the main thread only, read by the worker after the hand-over
  std::thread worker([&] {
    RunOnMainThread([&] {
      ranOnMain = std::this_thread::get_id() == main;
      value = 42;
    });
    // RunOnMainThread returns only once the call has ended, so the plain int is already written
    // here.
    sawEffect = value == 42;
    workerDone = true;
  });
  // Joining first would deadlock: the worker waits for a dispatch that this thread would never
  // reach.
  EXPECT_TRUE(DispatchUntil([&] { return workerDone.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(sawEffect);
}

TEST_F(MainThreadTest, AnExceptionReachesTheWorker) {
  std::atomic<bool> caught{false}, done{false};
  std::thread worker([&] {
    try {
      // The exception is thrown on the main thread but must surface here, in the thread that asked
      // for the call, and not out of the dispatch.
      RunOnMainThread([] { throw std::runtime_error("from main"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "from main";
    }
    done = true;
  });
  EXPECT_TRUE(DispatchUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(caught);
}

TEST_F(MainThreadTest, QueuedCallsRunInOrderOnlyWhenDispatched) {
  std::vector<int> order;
  std::thread([&] {
    for (int i = 0; i < 5; ++i) QueueOnMainThread([&order, i] { order.push_back(i); });
  }).join();
  // The worker was joined without a dispatch, which shows that queuing doesn't wait.
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(DispatchUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MainThreadTest, ACallThatQueuesItselfDoesNotKeepDispatchFromReturning) {
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) QueueOnMainThread(again);
  };
  QueueOnMainThread(again);
  // A dispatch runs only the calls already queued when it begins. The one that this run adds waits
  // for the next dispatch, so runs goes 1, 2, 3 and the fourth dispatch finds nothing.
  EXPECT_TRUE(DispatchMainThread(100));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(DispatchMainThread(100));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(DispatchMainThread(100));
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(DispatchMainThread(10));
}

TEST_F(MainThreadTest, NothingToDispatchWaitsOutTheTimeout) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DispatchMainThread(50));
  // The bound is 10 ms below the timeout, to allow for coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

class SyncThread : public TThread {
 public:
  SyncThread() : TThread(true) {}
  // Waits here because Execute uses this class's members, which are gone by the time the base
  // destructor runs.
  ~SyncThread() override { WaitFor(); }
  std::atomic<int> reports{0};
  std::vector<int> seen;  // main thread only
  std::atomic<bool> done{false};

 protected:
  void Execute() override {
    for (int i = 0; i < 10; ++i) {
      Synchronize([this, i] { seen.push_back(i); });
      ++reports;
    }
    done = true;
  }
};

TEST_F(MainThreadTest, SynchronizeHandsEachReportOverInTurn) {
  SyncThread thread;
  thread.Start();
  EXPECT_TRUE(DispatchUntil([&] { return thread.done.load(); }));
  thread.WaitFor();
  EXPECT_EQ(thread.seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

#ifdef _WIN32
int gWindowCalls;
LRESULT CALLBACK CountingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_APP + 7) ++gWindowCalls;
  return DefWindowProcW(w, m, wp, lp);
}
#endif

// The wait of a window half gone: the hand-overs run, sent and queued alike; window messages
// stay for the loop they are meant for, and a quit is taken as the end of the program.
TEST_F(MainThreadTest, DispatchHandOversRunsHandOversAlone) {
#ifdef _WIN32
  gWindowCalls = 0;
  WNDCLASSW cls = {};
  cls.lpfnWndProc = CountingProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"TarveloHandOverTestWindow";
  RegisterClassW(&cls);
  HWND window = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  PostMessageW(window, WM_APP + 7, 0, 0);
  PostQuitMessage(3);
#endif
  std::atomic<bool> sentDone{false};
  int queued = 0, sent = 0;
  QueueOnMainThread([&] { ++queued; });
  std::thread worker([&] {
    RunOnMainThread([&] { ++sent; });
    sentDone = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(sentDone && queued == 1) && std::chrono::steady_clock::now() < deadline)
    DispatchHandOvers(20);
  worker.join();
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(DispatchHandOvers(10));
#ifdef _WIN32
  EXPECT_EQ(gWindowCalls, 0);
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, window, WM_APP + 7, WM_APP + 7, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was left";
  EXPECT_TRUE(MainThreadEnding());
  SetMainThreadEnding(false);
  DestroyWindow(window);
#endif
}

#ifdef _WIN32
// A quit met while waiting is taken, not left to wake every later wait at once; the program
// is then marked as ending for the loop further out.
TEST_F(MainThreadTest, AQuitIsTakenAndMarksTheProgramAsEnding) {
  ASSERT_FALSE(MainThreadEnding());
  PostQuitMessage(0);
  DispatchMainThread(0);
  EXPECT_TRUE(MainThreadEnding());
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) << "the quit was left";
  // Nothing left to wake the wait: it runs out with nothing dispatched.
  EXPECT_FALSE(DispatchMainThread(20));
  SetMainThreadEnding(false);
}
#endif

}  // namespace
