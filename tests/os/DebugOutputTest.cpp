/*
 * Checks the debug output hook by collecting its lines in a vector that the tests share. Each test
 * clears the vector, installs the hook and removes it again; the first one expects to find no
 * earlier hook.
 */
#include "platform/os/DebugOutput.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex gMutex;
std::vector<std::u16string> gLines;

void Capture(std::u16string_view line) {
  // The hook runs on whichever thread writes the line, so the shared vector needs the lock.
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.emplace_back(line);
}

TEST(DebugOutput, HookSeesEveryLineUntilRemoved) {
  gLines.clear();
  EXPECT_EQ(SetDebugOutputHook(Capture), nullptr);
  DebugOutput(u"Http Redirect to: /next");
  DebugOutput(u"ZLibDecompress Error");
  EXPECT_EQ(SetDebugOutputHook(nullptr), Capture);
  DebugOutput(u"not seen");
  EXPECT_EQ(gLines,
            (std::vector<std::u16string>{u"Http Redirect to: /next", u"ZLibDecompress Error"}));
}

TEST(DebugOutput, ManyThreadsAtOnce) {
  gLines.clear();
  SetDebugOutputHook(Capture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) DebugOutput(u"line");
    });
  }
  for (auto& t : threads) t.join();
  SetDebugOutputHook(nullptr);
  EXPECT_EQ(gLines.size(), 800u);
}

}  // namespace
