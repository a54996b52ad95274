// The configuration fetch's component under Wine against the scripted loopback server: the
// body cap and the total bound (and that 0 leaves each out), and a fetch on the main thread
// that gives up when the program is asked to end while it waits.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <windows.h>

#include <winhttp.h>

#include "platform/inet/HttpGet.h"
#include "platform/os/MainThread.h"
#include "platform/os/Stream.h"
#include "platform/os/Text.h"
#include "tests/support/ScriptServer.h"

namespace {

std::string Head(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}
const std::string kHeadWithoutLength = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

// A body of n bytes, one at a time, a tenth of a second apart.
TScript Trickle(size_t n) {
  TScript script;
  script.ReadUntil("\r\n\r\n").Send(Head(n));
  for (size_t i = 0; i < n; ++i) script.Pause(100).Send("x");
  return script;
}

struct TResult {
  bool Failed = false;
  std::string Message;
  uint32_t ErrorCode = 0;
  std::string Stored;
};

TResult Fetch(TScriptServer& server, int64_t maxBody, uint32_t totalMs) {
  TMemoryStream stored;
  TMyHttpCli cli;
  cli.URL = u"http://127.0.0.1:" + server.PortText() + u"/TarveloDownloader.ini";
  cli.RcvdStream = &stored;
  cli.MaxBodyBytes = maxBody;
  cli.TotalTimeoutMs = totalMs;
  TResult result;
  try {
    cli.Get();
  } catch (const EHttpException& e) {
    result.Failed = true;
    result.Message = TextToUtf8(e.Message);
    result.ErrorCode = e.ErrorCode;
  }
  result.Stored = stored.Bytes();
  return result;
}

TEST(HttpGetBounds, BodyCapAndTotalTime) {
  constexpr int64_t kCap = 64 * 1024;
  const std::string atCap(kCap, 'a'), overCap(kCap + 1, 'b');
  struct Case {
    const char* what;
    TScript script;
    int64_t maxBody;
    uint32_t totalMs;
    bool fails;
    const char* message;  // part of the failure's text
    size_t storedAtMost;
  };
  const Case cases[] = {
      {"exactly the cap", TScript().ReadUntil("\r\n\r\n").Send(Head(kCap) + atCap), kCap, 0, false,
       "", size_t(kCap)},
      {"a length beyond the cap", TScript().ReadUntil("\r\n\r\n").Send(Head(kCap + 1) + overCap),
       kCap, 0, true, "larger than 65536 bytes", 0},
      {"no length, a byte beyond the cap",
       TScript().ReadUntil("\r\n\r\n").Send(kHeadWithoutLength + overCap).Close(), kCap, 0, true,
       "larger than 65536 bytes", size_t(kCap)},
      {"no cap", TScript().ReadUntil("\r\n\r\n").Send(Head(kCap + 1) + overCap), 0, 0, false, "",
       size_t(kCap + 1)},
      // Never idle for long, so only the total bound ends it.
      {"a trickle past the total bound", Trickle(40), 0, 1000, true, "took longer than 1000 ms",
       40},
      {"a trickle without a total bound", Trickle(10), 0, 0, false, "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TScriptServer server(c.script);
    const TResult r = Fetch(server, c.maxBody, c.totalMs);
    EXPECT_EQ(r.Failed, c.fails) << r.Message;
    EXPECT_NE(r.Message.find(c.message), std::string::npos) << r.Message;
    EXPECT_LE(r.Stored.size(), c.storedAtMost);
    if (!c.fails) EXPECT_EQ(r.Stored.size(), c.storedAtMost);
    if (c.totalMs) EXPECT_EQ(r.ErrorCode, uint32_t(ERROR_WINHTTP_TIMEOUT));
  }
}

// A quit message while the fetch waits for a server that never answers: the fetch is
// cancelled, the quit is taken and the program marked as ending, and no later fetch starts.
TEST(HttpGetOnTheMainThread, AQuitWhileWaitingCancelsTheFetch) {
  InitMainThread();
  ASSERT_FALSE(MainThreadEnding());
  // Reads the request and holds the connection without a byte of answer.
  TScriptServer server(TScript().ReadUntil("\r\n\r\n"), 2);
  const DWORD mainThread = GetCurrentThreadId();
  std::thread quitter([&] {
    if (server.WaitReceived(1)) PostThreadMessageW(mainThread, WM_QUIT, 0, 0);
  });
  TMemoryStream stored;
  TMyHttpCli cli;
  cli.URL = u"http://127.0.0.1:" + server.PortText() + u"/TarveloDownloader.ini";
  cli.RcvdStream = &stored;
  // Far beyond the test's own bound, so that only the quit can end the wait in time.
  cli.IdleTimeoutMs = 600000;
  uint32_t code = 0;
  try {
    cli.Get();
    ADD_FAILURE() << "the fetch succeeded";
  } catch (const EHttpException& e) {
    code = e.ErrorCode;
  }
  quitter.join();
  EXPECT_EQ(code, uint32_t(ERROR_WINHTTP_OPERATION_CANCELLED));
  EXPECT_TRUE(MainThreadEnding());
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) << "the quit is left";

  // Ending: a new fetch fails at once, without a connection.
  code = 0;
  try {
    cli.Get();
  } catch (const EHttpException& e) {
    code = e.ErrorCode;
  }
  EXPECT_EQ(code, uint32_t(ERROR_WINHTTP_OPERATION_CANCELLED));
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_TRUE(stored.Bytes().empty());
  SetMainThreadEnding(false);
}

}  // namespace
