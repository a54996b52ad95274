#pragma once
// A local stand-in for the analytics collection service: it listens (on 127.0.0.1 unless told
// otherwise), takes
// HTTP/1.1 requests on kept-alive connections, records every POST to /collect as a hit and
// answers as the service does (a 1 x 1 GIF), or slowly, or with 503, or not at all. For tests,
// the demo and makers checking what the program sends.
//
// Requests: the head ends at the first empty line (CR LF or bare LF line ends) and may be at
// most Limits.HeadBytes including that line (else 431 and close); the body is read by
// Content-Length only, at most Limits.BodyBytes (else 413 and close), and is empty when there
// is none; a request with Transfer-Encoding gets 411 and close, an unreadable request line or
// Content-Length 400 and close. "Expect: 100-continue" is answered with 100 Continue. A
// connection ends when the peer closes it, after Limits.IdleMs without a byte from it, when a
// request has not arrived whole Limits.RequestMs after its first byte (a slow sender: dropped
// without an answer), after an answer with "Connection: close", or when the collector stops.
// A connection beyond Limits.Connections open at once is closed as soon as it is accepted.
// Another path or method than POST /collect (the query is ignored) gets 404 and is not
// recorded.
//
// With a sink (TCollectorOptions::Sink; the Linux build) the collector is the service: every hit is
// checked (CheckHit), a bad one answered with its 4xx and counted by the sink, a good one handed to
// the sink and answered only once the sink has kept it (503 when it could not). Hits are then
// not held in memory: Hits() stays empty.
//
// The connections are served on Linux by a few event loops (epoll, Collector_posix.cpp): a
// loop reads and checks the requests of many connections at each wake-up, and the sink hands
// each hit's outcome back to the loop that sends the answer. On Windows each connection has a
// thread (Collector_win.cpp).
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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

// What one client may take of the collector. The defaults are wide, for tests that post large
// requests; the service takes kServiceLimits.
struct TCollectorLimits {
  size_t HeadBytes = 64 * 1024;    // request line, header lines and the empty line
  size_t BodyBytes = 1024 * 1024;  // by Content-Length
  int32_t IdleMs = 5000;           // without a byte from the client
  int32_t RequestMs = 30000;       // from a request's first byte to its last
  size_t Connections = 512;        // open at once
};
// A hit of the program is a few hundred bytes; the rest is room for proxies' header lines.
constexpr TCollectorLimits kServiceLimits{16 * 1024, 8 * 1024, 5000, 10000, 512};

// A hit that passed CheckHit, as the service keeps it.
struct TCheckedHit {
  int64_t ArrivedUs = 0;                                    // microseconds since 1970-01-01 UTC
  std::string Peer;                                         // "127.0.0.1:50312"
  std::string Body;                                         // raw
  std::vector<std::pair<std::string, std::string>> Params;  // decoded, in order, UTF-8
};

// Where the service keeps its hits. Called from several threads at once.
class THitSink {
 public:
  virtual ~THitSink() = default;
  // Hands the hit over; done is called once, with true when the hit is kept for good and
  // false when it cannot be: on a thread of the sink, or on this one when the sink stops.
  // done should be quick (no waiting on a socket): the store's writer runs it.
  virtual void Keep(TCheckedHit hit, std::function<void(bool kept)> done) = 0;
  // The same, returning once done would be called.
  bool Keep(TCheckedHit hit);
  // Counts a request that was refused, by a short reason ("body too large").
  virtual void Reject(const std::string& reason) = 0;
};

// Why a request to /collect is not a hit, and the status it is answered with.
struct THitVerdict {
  int Status = 0;      // 0: a good hit
  std::string Reason;  // for the count of refused requests
};

// The value of the first pair with that name; null when there is none.
const std::string* FirstParam(const std::vector<std::pair<std::string, std::string>>& params,
                              std::string_view name);

// The service's checks of a POST to /collect (head lines as received, the raw body and its
// pairs): a Content-Type other than application/x-www-form-urlencoded is 415; a body with a
// NUL, a byte of 0x80 or more (a form body escapes them), or a '%' without two hex digits is
// 400; so is a hit whose v is not "1", or whose tid, cid or t is missing or empty.
THitVerdict CheckHit(const std::vector<std::string>& headLines, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& params);

struct TCollectorOptions {
  TCollectorMode Mode = TCollectorMode::Answer;
  int32_t DelayMs = 0;  // Slow: how long each answer is held back (the destructor cuts it short)
  uint16_t Port = 0;    // 0: any free port
  uint32_t Address = kLoopbackAddress;  // where it listens, network byte order
  std::string LogPath;  // UTF-8; empty: no file, else JSON lines appended, one per hit
  TCollectorLimits Limits;
  THitSink* Sink = nullptr;  // the service's store (Linux); must outlive the collector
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
  std::u16string URL() const;  // u"http://127.0.0.1:<port>/collect" (or the address listened on)
  // A copy of all hits so far, in arrival order.
  std::vector<TCollectedHit> Hits();
  // True once at least count hits are recorded; false when timeoutMs passed first.
  bool WaitHits(size_t count, int32_t timeoutMs);
  // Connections accepted so far.
  int Accepted() const { return FAccepted; }

  // A connection (Windows), and one request read off it.
  class TPeer;
  struct TIncoming;

 private:
  // Starts and stops what serves the connections: one way on each system.
  void Start();
  void Stop();
#ifdef _WIN32
  void Listen();
  // Hands an accepted connection to a waiting worker, starting one when none waits; false
  // when the connection limit is reached (or no thread can be had).
  bool Dispatch(TSocket peer);
  // A worker: serves connections one after another until the collector stops.
  void Work();
  void Serve(TSocket peer);
  // Takes one hit off the connection and answers it; false when the connection is done.
  bool TakeHit(TPeer& peer, TIncoming& in);
#else
  class TLoop;
  struct TConnection;
#endif
  // Gives the hit its sequence number and arrival time and, without a sink, keeps it in
  // FHits; returns its index there (npos with a sink).
  size_t Record(TCollectedHit& hit);
  // The answer to a hit that the sink kept (or not, when there is one), and its status.
  std::string HitAnswer(bool kept, const char* connection, int& status) const;
  void SetStatus(TCollectedHit& hit, size_t index, int status);
  // Writes the log line of a hit that is over (answered, or its connection gone).
  void Finish(const TCollectedHit& hit);

  const TCollectorOptions FOptions;
  TSocket FListener = kInvalidSocket;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};

  std::mutex FLock;  // guards FHits; FChanged signals new hits and stop
  std::condition_variable FChanged;
  std::vector<TCollectedHit> FHits;
  std::atomic<uint64_t> FNextSequence{1};

  class TLogFile;
  std::unique_ptr<TLogFile> FLog;

#ifdef _WIN32
  std::thread FListenThread;
  // The workers, kept for the next connection when one ends, so that a connection per hit
  // does not cost a thread each. FPool guards the rest; FPoolChanged wakes waiting workers.
  std::mutex FPool;
  std::condition_variable FPoolChanged;
  std::deque<TSocket> FWaiting;       // accepted, not yet taken by a worker
  size_t FOpen = 0;                   // connections waiting or being served
  size_t FIdle = 0;                   // workers waiting for a connection, or starting
  std::vector<std::thread> FWorkers;  // started by the listener, joined by the destructor
#else
  // The event loops, each serving the connections it accepted; made by Start, deleted by Stop.
  std::vector<TLoop*> FLoops;
  std::atomic<size_t> FOpen{0};  // connections open in all loops
#endif
};
