#pragma once
// Drives the multipart downloader as the installer does, on the main thread, and records
// every event it raises with the thread it came on.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/inet/MultipartHttpDownloader.h"
#include "platform/os/MainThread.h"

// Starts the main thread's hand-over for the whole program, on the thread that runs the tests.
class TMainThreadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitMainThread(); }
};

// A memory stream that leaves its bytes behind when the downloader frees it.
class TKeptStream : public TMemoryStream {
 public:
  explicit TKeptStream(std::shared_ptr<std::string> out) : FOut(std::move(out)) {}
  ~TKeptStream() override { *FOut = Bytes(); }

 private:
  std::shared_ptr<std::string> FOut;
};

struct TDownloadRun {
  int Code = -1;  // -1: OnRequestDone never came
  int DoneCount = 0;
  bool StreamHeldAtDone = false;
  std::string HeldBytes;  // the held stream's bytes at a failure
  std::shared_ptr<std::string> Released = std::make_shared<std::string>();  // after a release
  bool Freed = false;
  std::vector<double> Stats;            // PercentDone at each OnShowStats
  size_t LinesAtFirstStats = SIZE_MAX;  // how many OnDisplay lines came before the first
  std::vector<std::u16string> Lines;
  bool AllOnMainThread = true;
  bool AnyAfterDone = false;
  int64_t Received = -1, Total = -1;  // at the end
};

inline std::string Utf8(const std::u16string& text) { return TextToUtf8(text); }

// Sets up handlers that record into run; the stream is a fresh kept stream.
inline void Attach(TMultipartHttpDownloader& d, TDownloadRun& run) {
  const DWORD main = GetCurrentThreadId();
  d.SetFileStream(std::make_unique<TKeptStream>(run.Released));
  d.OnDisplay = [&run, main](TObject*, const std::u16string& msg) {
    run.AllOnMainThread &= GetCurrentThreadId() == main;
    run.AnyAfterDone |= run.DoneCount > 0;
    run.Lines.push_back(msg);
  };
  d.OnShowStats = [&run, &d, main](TObject*) {
    run.AllOnMainThread &= GetCurrentThreadId() == main;
    run.AnyAfterDone |= run.DoneCount > 0;
    if (run.Stats.empty()) run.LinesAtFirstStats = run.Lines.size();
    run.Stats.push_back(d.PercentDone());
  };
  d.OnRequestDone = [&run, &d, main](TObject*, int code, const std::u16string&) {
    run.AllOnMainThread &= GetCurrentThreadId() == main;
    ++run.DoneCount;
    run.Code = code;
    TStream* held = d.FileStream();
    run.StreamHeldAtDone = held != nullptr;
    run.Received = d.BytesReceived();
    run.Total = d.TotalSize();
    if (held) run.HeldBytes = static_cast<TKeptStream*>(held)->Bytes();
  };
}

// Five parts from url, recorded into run: the installer's set-up.
inline void StartFiveParts(TMultipartHttpDownloader& d, const std::u16string& url,
                           TDownloadRun& run) {
  d.PartCount = 5;
  d.URL = url;
  Attach(d, run);
  d.Start();
}

// Dispatches until OnRequestDone, at most limitMs, and a little after, to catch late events.
// The bound is for a loaded machine: a download that goes through its retries and time-outs
// ends long before it.
inline void RunUntilDone(TDownloadRun& run, DWORD limitMs = 120000) {
  const DWORD start = GetTickCount();
  while (run.DoneCount == 0 && GetTickCount() - start < limitMs) DispatchMainThread(50);
  const DWORD after = GetTickCount();
  while (GetTickCount() - after < 200) DispatchMainThread(20);
}

// Dispatches until the downloader has counted its first bytes, at most limitMs.
inline void WaitForFirstBytes(const TMultipartHttpDownloader& d, DWORD limitMs = 30000) {
  const DWORD start = GetTickCount();
  while (d.BytesReceived() == 0 && GetTickCount() - start < limitMs) DispatchMainThread(20);
}

inline std::string TestBytes(size_t size, uint32_t seed = 12345) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 23);
  }
  return bytes;
}

// The checks every finished download must pass: one end, all on the main thread, and
// either every byte handed over in a released stream or a failure with the stream held.
inline void ExpectOutcome(const TDownloadRun& run, const std::string& body, int code) {
  EXPECT_EQ(run.DoneCount, 1);
  EXPECT_TRUE(run.AllOnMainThread);
  EXPECT_FALSE(run.AnyAfterDone);
  EXPECT_EQ(run.Code, code);
  ASSERT_GE(run.Stats.size(), 2u) << "statistics at the start and at the end";
  // The percentage the first statistics show depends on how soon the main thread gets to
  // them, on a loaded machine after bytes came; that they were raised at the start shows in
  // their place among the events, which come in the order they were raised.
  EXPECT_EQ(run.LinesAtFirstStats, 0u) << "statistics at the start, before the first line";
  if (code == 200) {
    EXPECT_FALSE(run.StreamHeldAtDone);
    if (*run.Released != body) {
      const std::string& got = *run.Released;
      size_t at = 0;
      while (at < got.size() && at < body.size() && got[at] == body[at]) ++at;
      std::string lines;
      for (const std::u16string& line : run.Lines) lines += Utf8(line) + "\n";
      ADD_FAILURE() << "the file differs from byte " << at << ": " << got.size()
                    << " bytes, expected " << body.size() << "; the downloader said:\n"
                    << lines;
    }
    EXPECT_EQ(run.Stats.back(), 100.0);
    // Every byte counted once, also where parts were split.
    EXPECT_EQ(run.Received, int64_t(body.size()));
    EXPECT_EQ(run.Total, int64_t(body.size()));
  } else {
    EXPECT_TRUE(run.StreamHeldAtDone);
  }
}
