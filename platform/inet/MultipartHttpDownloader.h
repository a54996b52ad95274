#pragma once
// The multipart downloader: fetches one URL in PartCount byte ranges over parallel
// connections into a file stream, and reports on the main thread (see platform/os/MainThread.h).
//
// Start asks for everything from the first byte; the answer gives the size and the range
// support and goes on to carry the first of PartCount ranges, while the others start on
// connections of their own. Each range is written at its offset. When a connection finishes
// its range while others still run, the largest remaining range is split and its second half
// goes to the free connection (never more than PartCount at once). A broken range is retried from
// its last byte a few times. A server that gives no size or no ranges gets one connection.
//
// Events, all on the main thread: OnShowStats at the start, about once a second and at the
// end; OnDisplay with diagnostic lines; OnRequestDone once, with 200 when every byte has
// arrived (the file stream is then already closed and released, FileStream() is nullptr), or
// with the HTTP status or the system's network error code otherwise (the stream still held).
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
