#pragma once
// A local stand-in for the analytics collection service: it listens on 127.0.0.1, takes
// HTTP/1.1 requests on kept-alive connections, records every POST to /collect as a hit and
// answers as the service does (a 1 x 1 GIF), or slowly, or with 503, or not at all. For tests,
// the demo and makers checking what the program sends.
//
// Requests: the head ends at the first empty line (CR LF or bare LF line ends) and may be at
// most 64 KiB including that line (else 431 and close); the body is read by Content-Length
// only, at most 1 MiB (else 413 and close), and is empty when there is none; a request with
// Transfer-Encoding gets 411 and close, an unreadable request line or Content-Length 400 and
// close. "Expect: 100-continue" is answered with 100 Continue. A connection ends when the peer
// closes it, after 5 s without a byte from it, after an answer with "Connection: close", or when
// the collector stops. Another path or method than POST /collect (the query is ignored) gets 404
// and is not recorded.
//
// The log file (TCollectorOptions::LogPath) gets one JSON object per hit, on a line of its
// own, appended with a single write and flushed, so lines never interleave:
//
//   {"seq":1,"time":"2026-12-21T01:02:03.456Z","request":"POST /collect HTTP/1.1",
//    "head":["Host: 127.0.0.1:5000",...],"body":"v=1&tid=UA-1-1",
//    "params":[["v","1"],["tid","UA-1-1"]],"status":200}
//
// (on one line). "request", "head" and "body" keep the received bytes exactly: the bytes 0x20
// to 0x7E other than '"' and '\' stand for themselves, every other byte is \u00XX with XX its
// value in lower-case hex (the byte read as Latin-1, so the exact bytes can be had back). "params"
// is UTF-8 text with the escapes \" and \\, and \u00XX (lower-case hex) for the control characters
// U+0000 to U+001F and U+007F to U+009F. The line is written once the hit has been answered,
// or once its connection ended first (status 0; a held answer watches its connection, so a
// client that gives up or a process that ends shows at once), so in Slow mode it comes late and
// lines may follow each other out of "seq" order; "seq" is the arrival order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/Socket.h"

enum class TCollectorMode {
  Answer,  // 200 with the GIF at once
  Slow,    // the same answer, DelayMs after the body has arrived
  Refuse,  // 503 with a short text; the hit is still recorded
  Close,   // every connection is closed as soon as it is accepted; nothing is read
};

struct TCollectorOptions {
  TCollectorMode Mode = TCollectorMode::Answer;
  int32_t DelayMs = 0;  // Slow: how long each answer is held back (the destructor cuts it short)
  uint16_t Port = 0;    // 0: any free port on 127.0.0.1
  std::string LogPath;  // UTF-8; empty: no file, else JSON lines appended, one per hit
};

struct TCollectedHit {
  uint64_t Sequence = 0;               // arrival order from 1
  std::string Time;                    // arrival, UTC, "2026-12-21T01:02:03.456Z"
  std::string RequestLine;             // "POST /collect HTTP/1.1"
  std::vector<std::string> HeadLines;  // each header line after the request line, raw, in order
  std::string Body;                    // raw body bytes
  std::vector<std::pair<std::string, std::string>> Params;  // decoded, in order, UTF-8
  // The status being answered, set as the answer goes out; 0 while it is held back, and 0
  // again when the peer went away or the collector stopped before it was sent.
  int Status = 0;
};

// The pairs of a form body: split on '&' (empty pieces skipped), each piece at its first '='
// (none: the piece is the name and the value is empty); then '+' is a space and %XX (hex in
// either case) that byte, a '%' without two hex digits staying as it is; then the bytes are
// read as UTF-8, each invalid byte becoming U+FFFD.
std::vector<std::pair<std::string, std::string>> DecodeFormBody(std::string_view body);

// The JSON line of a hit, without the line end (the format above).
std::string HitJsonLine(const TCollectedHit& hit);

class TCollector {
 public:
  // Listens at once on 127.0.0.1 and opens the log file; raises Exception when it cannot.
  explicit TCollector(TCollectorOptions options = {});
  // Stops: closes the listener and every connection, cuts held answers short and joins every
  // thread. Each thread waits in short steps, so this takes about one step.
  ~TCollector();
  TCollector(const TCollector&) = delete;
  TCollector& operator=(const TCollector&) = delete;

  uint16_t Port() const { return FPort; }
  std::u16string URL() const;  // u"http://127.0.0.1:<port>/collect"
  // A copy of all hits so far, in arrival order.
  std::vector<TCollectedHit> Hits();
  // True once at least count hits are recorded; false when timeoutMs passed first.
  bool WaitHits(size_t count, int32_t timeoutMs);
  // Connections accepted so far.
  int Accepted() const { return FAccepted; }

 private:
  struct TConnection {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  void Listen();
  void Serve(TSocket peer);
  // Records a hit and returns its index in FHits.
  size_t Record(TCollectedHit hit);
  void SetStatus(size_t index, int status);
  // Writes the log line of a hit that is over (answered, or its connection gone).
  void Finish(size_t index);
  void ReapFinished();

  const TCollectorOptions FOptions;
  TSocket FListener = kInvalidSocket;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};

  std::mutex FLock;  // guards FHits and FNextSequence; FChanged signals new hits and stop
  std::condition_variable FChanged;
  std::vector<TCollectedHit> FHits;
  uint64_t FNextSequence = 1;

  class TLogFile;
  std::unique_ptr<TLogFile> FLog;

  std::thread FListenThread;
  std::list<std::unique_ptr<TConnection>> FConnections;  // touched by the listener thread only
};
