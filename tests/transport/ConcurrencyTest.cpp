// Many connections on many threads at once, each thread with its own client, as the upload
// threads run. Meant for the ThreadSanitizer build as much as for the others.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/FSSockets.h"
#include "platform/os/Text.h"
#include "tests/support/ScriptServer.h"

namespace {

TEST(Concurrency, ClientsOnManyThreads) {
  constexpr int kThreads = 16;
  constexpr int kLines = 20;
  TScriptServer server(TScript().Echo(), kThreads, true);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TFSTCPClient c;
      c.SetHost(u"127.0.0.1");
      c.SetPort(server.PortText());
      if (!c.Connect()) return;
      int echoed = 0;
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
        if (c.SendLn(line) <= 0) break;
        if (c.ReadLn(5000) == line) ++echoed;
      }
      c.Disconnect();
      if (echoed == kLines) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, kThreads);
  EXPECT_EQ(server.Accepted(), kThreads);
}

}  // namespace
