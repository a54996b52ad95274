// The multipart downloader and the simple GET against the loopback range server.
#include <gtest/gtest.h>

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "platform/inet/HttpGet.h"
#include "platform/inet/WinHttp.h"
#include "tests/inet/DownloadHarness.h"
#include "tests/support/RangeServer.h"

namespace {

// The initializer registers the environment before main runs, so googletest sets it up ahead of
// the first test. googletest owns and deletes the object.
const auto* const kMainThread = ::testing::AddGlobalTestEnvironment(new TMainThreadEnvironment);

constexpr size_t kSize = 1000000;  // five parts of 200000 bytes
// Start of the third part, 2 * 200000. A fault aimed here leaves the first request, which starts
// at 0, untouched.
constexpr int64_t kPart2 = 400000;

struct TFaultCase {
  const char* Name;
  std::vector<TRangeFault> Faults;
  int Code;
};

TRangeFault Fault(TRangeFault::TKind kind, int64_t start, int times, int64_t bytes = 0) {
  TRangeFault f;
  f.Kind = kind;
  f.Start = start;
  f.Times = times;
  f.Bytes = bytes;
  // Longer than kIdleTimeoutMs: a stalled answer ends by the downloader's time-out.
  f.StallMs = 12000;
  return f;
}

// The idle time-out of the tables' downloads. They are not about time-outs: a loaded machine
// may keep a loopback answer back for a second or more, so it is well above that; the stall
// fault above outlasts it, so that a stall still ends by it.
constexpr uint32_t kIdleTimeoutMs = 5000;

// Every answer to ranges from start (or every request) at bytesPerSecond.
TRangeFault Slow(int64_t start, int64_t bytesPerSecond) {
  TRangeFault f = Fault(TRangeFault::kSlow, start, -1);
  f.BytesPerSecond = bytesPerSecond;
  return f;
}

TRangeFault Status(int status, int64_t start, int times) {
  TRangeFault f = Fault(TRangeFault::kStatus, start, times);
  f.Status = status;
  return f;
}

// Expected when the answers to a range stay inconsistent with what was asked, however often it is
// tried.
constexpr int kInvalidResponse = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;

TEST(MultipartDownloader, FaultTable) {
  using F = TRangeFault;
  const TFaultCase cases[] = {
      {"clean", {}, 200},
      {"cut once after 1000 bytes", {Fault(F::kCut, kPart2, 1, 1000)}, 200},
      {"cut again and again, with progress", {Fault(F::kCut, kPart2, 6, 20000)}, 200},
      {"cut before any byte, every time",
       {Fault(F::kCut, kPart2, -1, 0)},
       ERROR_WINHTTP_CONNECTION_ERROR},
      {"stall once", {Fault(F::kStall, kPart2, 1, 5000)}, 200},
      {"503 once", {Status(503, kPart2, 1)}, 200},
      {"503 every time", {Status(503, kPart2, -1)}, 503},
      {"404 for everything", {Status(404, F::kAnyRequest, -1)}, 404},
      {"503 for the first request, every time", {Status(503, 0, -1)}, 503},
      {"range ignored everywhere", {Fault(F::kIgnoreRange, F::kAnyRequest, -1)}, 200},
      {"range ignored for one part", {Fault(F::kIgnoreRange, kPart2, -1)}, kInvalidResponse},
      {"wrong Content-Range once", {Fault(F::kWrongContentRange, kPart2, 1)}, 200},
      {"wrong Content-Range every time",
       {Fault(F::kWrongContentRange, kPart2, -1)},
       kInvalidResponse},
      {"no Content-Range every time", {Fault(F::kNoContentRange, kPart2, -1)}, kInvalidResponse},
      {"size changes", {Fault(F::kOtherSize, kPart2, -1, 1)}, kInvalidResponse},
      {"gzip-coded unless identity is asked",
       {Fault(F::kGzipUnlessIdentity, F::kAnyRequest, -1)},
       200},
      {"gzip-coded whatever is asked", {Fault(F::kGzip, F::kAnyRequest, -1)}, kInvalidResponse},
      {"a body longer than its span", {Fault(F::kLongBody, kPart2, -1)}, kInvalidResponse},
      {"no size, spans of 64 KiB", {Fault(F::kUnknownSize, F::kAnyRequest, -1, 65536)}, 200},
      {"no size in the first answer only", {Fault(F::kUnknownSize, 0, 1, 65536)}, 200},
  };
  const std::string body = TestBytes(kSize);
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRangeServer server(body);
    for (const TRangeFault& f : c.Faults) server.AddFault(f);
    TDownloadRun run;
    {
      TMultipartHttpDownloader d;
      d.IdleTimeoutMs = kIdleTimeoutMs;
      StartFiveParts(d, server.Url(), run);
      RunUntilDone(run);
      ExpectOutcome(run, body, c.Code);
      if (c.Code == 200) {
        EXPECT_EQ(d.FileStream(), nullptr);
      }
    }
    EXPECT_LE(server.MaxConcurrent(), 5);
  }
}

struct TServedCase {
  const char* Name;
  TServedFile Served;
  std::vector<TRangeFault> Faults;
  int Code;
};

TServedFile Served(bool ranges, bool chunked) {
  TServedFile served;
  served.Ranges = ranges;
  served.Chunked = chunked;
  return served;
}

// Bytes thrown away are no progress, and a body is whole only when its end can be told from a
// cut: WinHTTP under Wine ends a chunked body cut inside a chunk as cleanly as a whole one.
TEST(MultipartDownloader, HowTheFileIsFramed) {
  using F = TRangeFault;
  const TServedCase cases[] = {
      {"no ranges, cut at half once", Served(false, false), {Fault(F::kCut, 0, 1, kSize / 2)}, 200},
      {"no ranges, cut at half every time",
       Served(false, false),
       {Fault(F::kCut, F::kAnyRequest, -1, kSize / 2)},
       ERROR_WINHTTP_CONNECTION_ERROR},
      {"no ranges, chunked, cut inside a chunk",
       Served(false, true),
       {Fault(F::kCut, F::kAnyRequest, 1, kSize / 2)},
       kInvalidResponse},
      {"no ranges, chunked, whole", Served(false, true), {}, kInvalidResponse},
      {"chunked ranges", Served(true, true), {}, 200},
      {"chunked ranges, one cut inside a chunk",
       Served(true, true),
       {Fault(F::kCut, kPart2, 1, 70000)},
       200},
  };
  const std::string body = TestBytes(kSize);
  for (const TServedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRangeServer server(body, c.Served);
    for (const TRangeFault& f : c.Faults) server.AddFault(f);
    TDownloadRun run;
    TMultipartHttpDownloader d;
    d.IdleTimeoutMs = kIdleTimeoutMs;
    StartFiveParts(d, server.Url(), run);
    RunUntilDone(run);
    ExpectOutcome(run, body, c.Code);
  }
}

struct TReplacedCase {
  const char* Name;
  bool WeakETag, HonourIfRange;
  std::vector<TRangeFault> Faults;
  int Code;
  bool SecondVersion;  // the file that must come at a 200
};

// The server's file changes under the download: the parts must all be of one version.
TEST(MultipartDownloader, AFileReplacedOnTheServerIsNeverSpliced) {
  using F = TRangeFault;
  const TRangeFault third = Fault(F::kReplace, kPart2, 1);
  const TReplacedCase cases[] = {
      {"replaced, If-Range honoured", false, true, {third}, 200, true},
      {"replaced, If-Range ignored", false, false, {third}, 200, true},
      {"replaced again at every request",
       false,
       true,
       {Fault(F::kReplace, F::kAnyRequest, -1)},
       kInvalidResponse,
       false},
      // A weak ETag in If-Range never matches: the date must go instead.
      {"a weak ETag", true, true, {}, 200, false},
      {"a weak ETag, replaced", true, true, {third}, 200, true},
  };
  const std::string first = TestBytes(kSize), second = TestBytes(kSize, 999);
  for (const TReplacedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServedFile served;
    served.WeakETag = c.WeakETag;
    served.HonourIfRange = c.HonourIfRange;
    served.LaterVersions = {second};
    TRangeServer server(first, served);
    for (const TRangeFault& f : c.Faults) server.AddFault(f);
    TDownloadRun run;
    TMultipartHttpDownloader d;
    StartFiveParts(d, server.Url(), run);
    RunUntilDone(run);
    ExpectOutcome(run, c.SecondVersion ? second : first, c.Code);
  }
}

std::atomic<int> gThreadsLeft{0};

std::thread FewThreads(std::function<void()> body) {
  if (gThreadsLeft-- <= 0)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::move(body));
}

// The system runs out of threads before the first, the second and the fourth of the download's.
TEST(MultipartDownloader, AThreadThatCannotBeMadeFailsTheDownload) {
  const std::string body = TestBytes(kSize);
  TRangeServer server(body);
  for (int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    gThreadsLeft = threads;
    SetThreadMaker(FewThreads);
    TDownloadRun run;
    {
      TMultipartHttpDownloader d;
      StartFiveParts(d, server.Url(), run);
      RunUntilDone(run);
    }
    SetThreadMaker(nullptr);
    ExpectOutcome(run, body, ERROR_NOT_ENOUGH_MEMORY);
  }
}

TEST(MultipartDownloader, FirstRequestCarriesTheFirstPartBesideFourRangesAndAResumption) {
  const std::string body = TestBytes(kSize);
  TRangeServer server(body);
  // The cut comes after 1000 bytes of the part at 400000, so the resumption has to ask from
  // 401000.
  server.AddFault(Fault(TRangeFault::kCut, kPart2, 1, 1000));
  TDownloadRun run;
  TMultipartHttpDownloader d;
  StartFiveParts(d, server.Url(), run);
  RunUntilDone(run);
  ExpectOutcome(run, body, 200);
  std::vector<std::string> ranges = server.Ranges();
  ASSERT_FALSE(ranges.empty());
  // The first range is open-ended because the size is not known before the first answer.
  EXPECT_EQ(ranges.front(), "bytes=0-");
  // Parts that end early may split others further; the four and the resumption are there.
  auto asked = [&](const std::string& prefix) {
    // rfind with position 0 can match only at the start, so this is a prefix test. "bytes=0-"
    // would therefore also count a bounded request such as "bytes=0-199999".
    return std::count_if(ranges.begin(), ranges.end(),
                         [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  };
  // A part whose connection had not asked yet when another split it ends earlier, so only
  // the starts are sure.
  std::string all;
  for (const std::string& r : ranges) all += r + " ";
  for (const char* part :
       {"bytes=200000-", "bytes=400000-", "bytes=600000-", "bytes=800000-", "bytes=401000-"})
    EXPECT_EQ(asked(part), 1) << part << " in " << all;
  // The first part came on the first request alone: no probe, no second request for it.
  EXPECT_EQ(asked("bytes=0-"), 1);
}

TEST(MultipartDownloader, NeverMoreThanPartCountConnections) {
  const std::string body = TestBytes(kSize);
  TRangeServer server(body);
  // A part of 200000 bytes takes about 2 s at this rate, long enough for all five to overlap and
  // for a report in between.
  server.AddFault(Slow(TRangeFault::kAnyRequest, 100000));
  TDownloadRun run;
  TMultipartHttpDownloader d;
  StartFiveParts(d, server.Url(), run);
  RunUntilDone(run);
  ExpectOutcome(run, body, 200);
  // Slow enough that all five overlap, and the pool never adds a sixth.
  EXPECT_EQ(server.MaxConcurrent(), 5);
  // About once a second besides the first and the last.
  EXPECT_GE(run.Stats.size(), 3u);
  // Equal neighbours pass, but a reading lower than the one before it fails.
  EXPECT_TRUE(std::is_sorted(run.Stats.begin(), run.Stats.end()));
}

TEST(MultipartDownloader, SplitsTheLargestRemainingRangeForAFreeConnection) {
  const std::string body = TestBytes(kSize);
  TRangeServer server(body);
  // At this rate the first part alone would need 10 s. The other four are not slowed, so their
  // connections come free while much of it is left.
  server.AddFault(Slow(0, 20000));
  TDownloadRun run;
  TMultipartHttpDownloader d;
  StartFiveParts(d, server.Url(), run);
  RunUntilDone(run);
  ExpectOutcome(run, body, 200);
  // The slow part 0-199999 hands its second half to a connection that finished.
  bool split = false;
  for (const std::string& r : server.Ranges()) {
    // Skips the six characters of "bytes=", and stoll stops at the dash: "bytes=100000-199999"
    // gives 100000.
    const int64_t first = std::stoll(r.substr(6));
    // A start above 0 rules out the original request, and the end 199999 marks the range as the
    // tail of the first part.
    split |= first > 0 && first < 200000 && r.find("-199999") != std::string::npos;
  }
  EXPECT_TRUE(split);
  EXPECT_TRUE(std::any_of(run.Lines.begin(), run.Lines.end(),
                          [](const std::u16string& l) { return l.rfind(u"split", 0) == 0; }));
  EXPECT_LE(server.MaxConcurrent(), 5);
}

TEST(MultipartDownloader, ZeroByteFileAndSmallFileInOnePart) {
  // An empty file has no satisfiable byte range, yet it must end in 200 with a total size of 0,
  // just as the small file ends with 1000.
  for (size_t size : {size_t(0), size_t(1000)}) {
    SCOPED_TRACE(size);
    const std::string body = TestBytes(size);
    TRangeServer server(body);
    TDownloadRun run;
    TMultipartHttpDownloader d;
    StartFiveParts(d, server.Url(), run);
    RunUntilDone(run);
    ExpectOutcome(run, body, 200);
    EXPECT_EQ(d.TotalSize(), int64_t(size));
  }
}

TEST(MultipartDownloader, NoEventAfterTheDestructorBegan) {
  const std::string body = TestBytes(kSize);
  TRangeServer server(body);
  // Each part needs about 4 s, so the transfer is still running when the downloader is destroyed.
  server.AddFault(Slow(TRangeFault::kAnyRequest, 50000));
  TDownloadRun run;
  bool gone = false;
  int afterGone = 0;
  {
    TMultipartHttpDownloader d;
    d.PartCount = 5;
    d.URL = server.Url();
    Attach(d, run);
    // Adds 1 only if called once gone is set. Assigned after Attach, so these two handlers replace
    // any it gave the same events.
    d.OnShowStats = [&](TObject*) { afterGone += gone; };
    d.OnDisplay = [&](TObject*, const std::u16string&) { afterGone += gone; };
    d.Start();
    // Gone while bytes flow: a busy machine only makes the wait for the first ones longer.
    WaitForFirstBytes(d);
    EXPECT_GT(d.BytesReceived(), 0);
    // Set as the last step of the block, so events raised from inside the destructor count as
    // well.
    gone = true;
  }
  // Keeps dispatching for a second, so that a hand-over left in the queue would run and be
  // counted. The unsigned subtraction stays right when the tick count wraps.
  const DWORD after = GetTickCount();
  while (GetTickCount() - after < 1000) DispatchMainThread(50);
  EXPECT_EQ(afterGone, 0);
  EXPECT_EQ(run.DoneCount, 0);
  // The stream still held was freed with the downloader.
  EXPECT_LT(run.Released->size(), body.size() + 1);
}

TEST(MultipartDownloader, BytesCountAsTheyArriveOnASlowLine) {
  // At 1000 bytes a second a connection takes 65 s to fill one read buffer; the count (and the
  // bar) must move long before that. Slow enough that a main thread kept waiting for seconds
  // on a loaded machine still sees the first bytes well under a buffer.
  const std::string body = TestBytes(kSize);
  TRangeServer server(body);
  server.AddFault(Slow(TRangeFault::kAnyRequest, 1000));
  TDownloadRun run;
  TMultipartHttpDownloader d;
  StartFiveParts(d, server.Url(), run);
  WaitForFirstBytes(d);
  EXPECT_GT(d.BytesReceived(), 0);
  EXPECT_LT(d.BytesReceived(), 65536);
}

TEST(MultipartDownloader, UnreachableServerFailsWithTheNetworkError) {
  TDownloadRun run;
  TMultipartHttpDownloader d;
  // Set before StartFiveParts, which starts the transfer. Nothing is expected to listen on
  // loopback port 1, so each try should be refused.
  d.RetryCount = 1;
  StartFiveParts(d, u"http://127.0.0.1:1/file", run);
  RunUntilDone(run);
  ExpectOutcome(run, "", ERROR_WINHTTP_CANNOT_CONNECT);
}

// The simple GET.

struct TGetCase {
  const char* Name;
  std::string Path;
  bool Raises;
  // 0 stands for a failure without an HTTP status, where the WinHTTP error is checked instead. 401
  // and 407 return normally, so the caller has to look at StatusCode.
  int Status;
};

TEST(HttpGet, StatusesAndRedirects) {
  const std::string body = TestBytes(5000);
  TRangeServer server(body);
  const TGetCase cases[] = {
      {"200", "/file", false, 200},
      {"404 raises", "/status/404", true, 404},
      {"500 raises", "/status/500", true, 500},
      {"401 does not", "/status/401", false, 401},
      {"407 does not", "/status/407", false, 407},
      {"5 redirects are followed", "/redirect/5", false, 200},
      {"6 are too many", "/redirect/6", true, 0},
  };
  for (const TGetCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream stream;
    TMyHttpCli cli;
    cli.URL = server.Url(c.Path);
    cli.RcvdStream = &stream;
    bool raised = false;
    try {
      cli.Get();
    } catch (const EHttpException& e) {
      raised = true;
      EXPECT_EQ(e.StatusCode, c.Status);
      if (c.Status == 0) {
        EXPECT_EQ(e.ErrorCode, uint32_t(ERROR_WINHTTP_REDIRECT_FAILED));
      }
    }
    // Checked outside the handler, so a case that should raise but returns normally fails too.
    EXPECT_EQ(raised, c.Raises);
    if (!raised) {
      EXPECT_EQ(cli.StatusCode(), c.Status);
    }
    if (c.Status == 200) {
      EXPECT_TRUE(stream.Bytes() == body);
    }
  }
}

TEST(HttpGet, AStallLongerThanTheIdleTimeoutRaises) {
  TRangeServer server(TestBytes(100));
  TMemoryStream stream;
  TMyHttpCli cli;
  // The answer is held back for 8 s against an idle timeout of 1 s.
  cli.URL = server.Url("/delay/8000");
  cli.RcvdStream = &stream;
  cli.IdleTimeoutMs = 1000;
  try {
    cli.Get();
    // Without this line a Get that returned normally would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, uint32_t(ERROR_WINHTTP_TIMEOUT));
  }
  EXPECT_TRUE(stream.Bytes().empty());
}

TEST(HttpGet, TheCallersMessagesFlowDuringGet) {
  const std::string body = TestBytes(100);
  TRangeServer server(body);
  TMemoryStream stream;
  TMyHttpCli cli;
  cli.URL = server.Url("/delay/1500");
  cli.RcvdStream = &stream;
  bool inGet = false, ranInGet = false;
  // Copies inGet at the moment it runs, so ranInGet becomes true only if Get itself dispatches the
  // queued call during the 1500 ms delay.
  QueueOnMainThread([&] { ranInGet = inGet; });
  // A plain thread message as a window would get one.
  PostThreadMessageW(GetCurrentThreadId(), WM_APP + 7, 0, 0);
  inGet = true;
  cli.Get();
  inGet = false;
  EXPECT_TRUE(ranInGet);
  MSG msg;
  // Looks only for the message posted above. Finding none means that Get took it off the thread's
  // queue.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP + 7, WM_APP + 7, PM_NOREMOVE))
      << "the thread message was left waiting";
  EXPECT_TRUE(stream.Bytes() == body);
}

}  // namespace
