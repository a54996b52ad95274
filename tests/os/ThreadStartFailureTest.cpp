// Start when the system cannot make a thread: made to fail by a default stack size that no
// address space can hold, for the new threads of this process only.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/Exception.h"
#include "platform/os/Thread.h"

namespace {

std::atomic<int> gRuns{0}, gDestroyed{0};

class FreeingThread : public TThread {
 public:
  FreeingThread() : TThread(true) { FreeOnTerminate = true; }
  ~FreeingThread() override { ++gDestroyed; }

 protected:
  void Execute() override { ++gRuns; }
};

class NoThreads {
 public:
  NoThreads() {
    pthread_getattr_default_np(&FSaved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 46);
    FSet = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoThreads() {
    pthread_setattr_default_np(&FSaved);
    pthread_attr_destroy(&FSaved);
  }
  bool FSet = false;

 private:
  pthread_attr_t FSaved;
};

TEST(ThreadStartFailure, ThrowsAndLeavesTheObjectToTheCaller) {
  gRuns = 0;
  gDestroyed = 0;
  auto* thread = new FreeingThread;
  {
    NoThreads noThreads;
    ASSERT_TRUE(noThreads.FSet);
    try {
      thread->Start();
      FAIL() << "Start made a thread with a 64 TiB stack";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message.rfind(u"Cannot create a thread", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(gRuns, 0);
  EXPECT_EQ(gDestroyed, 0);  // Start did not delete it

  // Still unstarted: once threads can be made, it starts and frees itself.
  thread->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gDestroyed == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(gRuns, 1);
}

}  // namespace
