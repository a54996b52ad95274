#pragma once
// A loopback HTTP/1.1 server for download tests: it serves one file at /file with byte
// ranges (GET and HEAD, keep-alive) and can be told to misbehave for chosen requests. It
// records the Range line of every request and counts the connections open at once. Every
// wait is bounded, and the destructor stops every connection.
//
// Every answer for /file carries the version's ETag ("v1", "v2" …) and Last-Modified, as a
// static file server's would.
//
// Other paths, for the simple GET:
//   /status/N      answers status N with a short body
//   /redirect/N    302 to /redirect/N-1; /redirect/0 serves the file
//   /delay/MS      the file, after MS milliseconds without a byte
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Socket.h"

struct TRangeFault {
  enum TKind {
    kCut,                 // send Bytes of the body, then close the connection
    kStall,               // send Bytes of the body, then nothing for StallMs, then close
    kStatus,              // answer Status instead
    kIgnoreRange,         // 200 with the whole body
    kWrongContentRange,   // 206 whose Content-Range names the range one byte further on
    kNoContentRange,      // 206 without Content-Range
    kOtherSize,           // 206 whose Content-Range gives a size Bytes larger
    kSlow,                // the body at BytesPerSecond
    kReplace,             // the file becomes its next version before this answer
    kGzip,                // Content-Encoding: gzip, as many bytes as the span, starting 1f 8b
    kGzipUnlessIdentity,  // kGzip, unless the request asks for Accept-Encoding: identity
    kLongBody,            // a Content-Length 100 over the span, 100 other bytes ahead of it
    kUnknownSize,         // 206 "bytes A-B/*", the span at most Bytes long
  };
  TKind Kind = kCut;
  // The first byte of the ranges it hits; kAnyRequest for every request, kNoRange for those
  // without a Range line.
  int64_t Start = kAnyRequest;
  int64_t Bytes = 0;
  int Status = 503;
  int StallMs = 0;
  int64_t BytesPerSecond = 0;
  // How many requests it hits; -1 for all.
  int Times = -1;

  static constexpr int64_t kAnyRequest = -1;
  static constexpr int64_t kNoRange = -2;
};

// How the server serves the file when no fault says otherwise.
struct TServedFile {
  bool Ranges = true;                      // false: every answer is a 200 with the whole file
  bool Chunked = false;                    // bodies in chunks of 64 KiB instead of a Content-Length
  bool WeakETag = false;                   // W/"v1": no use in If-Range
  bool HonourIfRange = true;               // false: a range is served whatever If-Range names
  std::vector<std::string> LaterVersions;  // what kReplace turns the file into, in turn, then
                                           // back to the first
};

class TRangeServer {
 public:
  explicit TRangeServer(std::string body, TServedFile served = {});
  ~TRangeServer();
  TRangeServer(const TRangeServer&) = delete;
  TRangeServer& operator=(const TRangeServer&) = delete;

  uint16_t Port() const { return FPort; }
  // http://127.0.0.1:PORT followed by the path.
  std::u16string Url(const std::string& path = "/file") const;
  void AddFault(const TRangeFault& fault);

  // The Range value of every request to /file in arrival order ("" for none).
  std::vector<std::string> Ranges();
  int MaxConcurrent() const { return FMaxConcurrent; }
  int Connections() const { return FConnections; }

 private:
  void Accept();
  void Serve(TSocket peer);
  bool Answer(TSocket peer, const std::string& head);
  bool AnswerFile(TSocket peer, bool head, const std::string& request);
  // The head of the file's answer and its body, as the served file and the fault make them.
  bool SendFile(TSocket peer, bool head, const std::string& request, bool faulty,
                const TRangeFault& fault);
  bool SendAll(TSocket peer, const std::string& bytes);
  bool SendBody(TSocket peer, const char* data, int64_t size, int64_t bytesPerSecond);
  // The body as chunks; a cut after `limit` bytes of it closes inside a chunk.
  bool SendChunked(TSocket peer, const std::string& body, int64_t limit);
  // Sleeps up to ms; false when the server is stopping.
  bool Nap(int ms);

  std::vector<std::string> FVersions;  // the file, then its later versions
  const TServedFile FServed;
  size_t FVersion = 0;  // under FLock
  TSocket FListener = kInvalidSocket;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FMaxConcurrent{0};
  std::atomic<int> FConnections{0};
  std::mutex FLock;
  std::condition_variable FStopping;
  std::condition_variable FEnded;  // a connection's thread or the acceptor ended
  int FLive = 0;                   // threads still serving a connection, under FLock
  bool FAcceptorDone = false;      // under FLock
  std::vector<TRangeFault> FFaults;
  std::vector<std::string> FRanges;
  std::vector<TSocket> FPeers;
  std::vector<std::thread> FThreads;
  std::thread FAcceptor;
};
