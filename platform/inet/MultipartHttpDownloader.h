#pragma once
// The multipart downloader: fetches one URL in PartCount byte ranges over parallel
// connections into a file stream, and reports on the main thread (see platform/os/MainThread.h).
//
// Start asks for everything from the first byte; the answer gives the size and the range
// support and goes on to carry the first of PartCount ranges, while the others start on
// connections of their own. Each range is written at its offset. When a connection finishes
// its range while others still run, the largest remaining range is split and its second half
// goes to the free connection (never more than PartCount at once). A broken range is retried from
// its last byte a few times; only kept bytes count as progress, so that a file re-fetched from
// its first byte fails after as many tries. A server that gives no ranges gets one connection;
// one that gives ranges but no size gets one connection that takes a span at a time until the
// server has nothing more to send (416).
//
// Every request asks for the bytes uncoded (Accept-Encoding: identity), and every later range
// carries the first answer's strong ETag, else its Last-Modified, as If-Range. Refused: a coded
// answer, a span or length unlike the one asked for, and a 200 without a size (WinHTTP under
// Wine ends a chunked body cut inside a chunk as cleanly as a whole one). When the file changes
// on the server (a 200 to If-Range, a 206 of another ETag or date) the download starts over
// once on the new version; a second change fails it.
//
// Events, all on the main thread: OnShowStats at the start, about once a second and at the
// end; OnDisplay with diagnostic lines; OnRequestDone once, with 200 when every byte has
// arrived (the file stream is then already closed and released, FileStream() is nullptr), or
// with the HTTP status or the system's network error code otherwise (the stream still held;
// ERROR_NOT_ENOUGH_MEMORY when a thread could not be made).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/Object.h"
#include "platform/os/Stream.h"

using TDisplayEvent = std::function<void(TObject* Sender, const std::u16string& Msg)>;
using TRequestDoneEvent =
    std::function<void(TObject* Sender, int ErrorCode, const std::u16string& Reason)>;

class TMultipartHttpDownloader : public TObject {
 public:
  TMultipartHttpDownloader();
  // Stops a running transfer (no events after it) and frees a stream still held.
  ~TMultipartHttpDownloader() override;
  TMultipartHttpDownloader(const TMultipartHttpDownloader&) = delete;
  TMultipartHttpDownloader& operator=(const TMultipartHttpDownloader&) = delete;

  int PartCount = 1;
  std::u16string URL;
  // Fails a connection that makes no progress for this long (it is then retried).
  uint32_t IdleTimeoutMs = 30000;
  // How often one range is retried before the transfer fails.
  int RetryCount = 3;

  // The stream the file is written into, owned from here on.
  void SetFileStream(std::unique_ptr<TStream> Stream);
  TStream* FileStream() const;

  // Begins the transfer and returns at once; events follow through the main thread.
  void Start();
  // Bytes received × 100 ÷ total size; 0 until the size is known.
  double PercentDone() const;
  int64_t TotalSize() const;
  int64_t BytesReceived() const;

  TDisplayEvent OnDisplay;
  TNotifyEvent OnShowStats;
  TRequestDoneEvent OnRequestDone;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
