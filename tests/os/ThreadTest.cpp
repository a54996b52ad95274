#include "platform/os/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Polls until the condition holds; false after a generous bound, so a fault shows as a failed
// check instead of a hung test.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Counters {
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
};

enum class Throws { Nothing, StdException, Int };

// Counts its runs and its destruction; runs at once unless created suspended, the way the
// program's own thread classes will.
class CountingThread : public TThread {
 public:
  CountingThread(bool suspended, Counters& counters, Throws throws = Throws::Nothing,
                 bool freeOnTerminate = false)
      : TThread(suspended), FCounters(counters), FThrows(throws) {
    FreeOnTerminate = freeOnTerminate;
    if (!suspended) Start();
  }
  ~CountingThread() override {
    Terminate();
    WaitFor();
    ++FCounters.destroyed;
  }

 protected:
  void Execute() override {
    ++FCounters.runs;
    if (FThrows == Throws::StdException) throw std::runtime_error("from Execute");
    if (FThrows == Throws::Int) throw 42;
  }

 private:
  Counters& FCounters;
  Throws FThrows;
};

TEST(Thread, RunsExecuteOnceAndFinishes) {
  Counters counters;
  {
    CountingThread thread(false, counters);
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_FALSE(thread.Terminated());
    thread.Start();  // already started and finished: nothing happens
    thread.WaitFor();
    thread.WaitFor();
  }
  EXPECT_EQ(counters.runs, 1);
  EXPECT_EQ(counters.destroyed, 1);
}

TEST(Thread, StartTwiceRunsOnce) {
  Counters counters;
  {
    CountingThread thread(true, counters);
    thread.Start();
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
  }
  EXPECT_EQ(counters.runs, 1);
}

TEST(Thread, SuspendedRunsOnlyAfterStart) {
  Counters counters;
  {
    CountingThread thread(true, counters);
    thread.WaitFor();  // nothing to wait for
    EXPECT_FALSE(thread.Finished());
    EXPECT_EQ(counters.runs, 0);
  }
  // The destructor waits for a started thread, so a thread that had started on its own would
  // have run by now.
  EXPECT_EQ(counters.runs, 0);
  EXPECT_EQ(counters.destroyed, 1);

  {
    CountingThread thread(true, counters);
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
  }
  EXPECT_EQ(counters.runs, 1);
}

TEST(Thread, TerminateOnlySetsTheFlag) {
  Counters counters;
  CountingThread thread(true, counters);
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  EXPECT_FALSE(thread.Finished());
  EXPECT_EQ(counters.runs, 0);
  // A thread terminated before it starts still runs its Execute, which decides what to do.
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(counters.runs, 1);
}

TEST(Thread, FreeOnTerminateDeletesItself) {
  Counters counters;
  new CountingThread(false, counters, Throws::Nothing, true);
  ASSERT_TRUE(WaitUntil([&] { return counters.destroyed == 1; }));
  EXPECT_EQ(counters.runs, 1);

  // Suspended first, started by its owner later.
  auto* thread = new CountingThread(true, counters, Throws::Nothing, true);
  EXPECT_EQ(counters.destroyed, 1);
  thread->Start();
  ASSERT_TRUE(WaitUntil([&] { return counters.destroyed == 2; }));
  EXPECT_EQ(counters.runs, 2);
}

TEST(Thread, ExceptionInExecuteIsSwallowed) {
  for (const Throws throws : {Throws::StdException, Throws::Int}) {
    SCOPED_TRACE(throws == Throws::Int ? "int" : "std::exception");
    Counters counters;
    {
      CountingThread thread(false, counters, throws);
      thread.WaitFor();
      EXPECT_TRUE(thread.Finished());
    }
    EXPECT_EQ(counters.runs, 1);

    Counters freed;
    new CountingThread(false, freed, throws, true);
    EXPECT_TRUE(WaitUntil([&] { return freed.destroyed == 1; }));
    EXPECT_EQ(freed.runs, 1);
  }
}

// Runs until terminated, then takes a while before it ends, so that a destructor that did not
// wait would return before the end is recorded. Execute touches no member of its own class,
// because it leaves the wait to the base destructor.
std::atomic<bool> gRunning{false}, gEnded{false};

class SlowToEndThread : public TThread {
 public:
  SlowToEndThread() : TThread(false) { Start(); }

 protected:
  void Execute() override {
    gRunning = true;
    WaitUntil([this] { return Terminated(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gEnded = true;
  }
};

TEST(Thread, DestructorTerminatesAndWaits) {
  gRunning = false;
  gEnded = false;
  auto* thread = new SlowToEndThread;
  // Deleted only once Execute has begun, as the header asks of a class without a wait of its
  // own.
  ASSERT_TRUE(WaitUntil([] { return gRunning.load(); }));
  EXPECT_FALSE(thread->Finished());
  delete thread;
  EXPECT_TRUE(gEnded);
}

// Each waits until all of them have started, so that they really are alive together.
class GatheringThread : public TThread {
 public:
  GatheringThread(std::atomic<int>& started, std::atomic<int>& destroyed, int count)
      : TThread(true), FStarted(started), FDestroyed(destroyed), FCount(count) {
    FreeOnTerminate = true;
  }
  ~GatheringThread() override { ++FDestroyed; }

 protected:
  void Execute() override {
    ++FStarted;
    WaitUntil([this] { return FStarted.load() >= FCount; });
  }

 private:
  std::atomic<int>& FStarted;
  std::atomic<int>& FDestroyed;
  const int FCount;
};

TEST(Thread, ManyFreeOnTerminateThreadsAtOnce) {
  constexpr int kCount = 200;
  // Static: should the wait give up, threads still running must not write into a gone frame.
  static std::atomic<int> started, destroyed;
  started = 0;
  destroyed = 0;
  for (int i = 0; i < kCount; ++i) (new GatheringThread(started, destroyed, kCount))->Start();
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load() == kCount; }));
  EXPECT_EQ(started, kCount);
  EXPECT_EQ(destroyed, kCount);
}

}  // namespace
