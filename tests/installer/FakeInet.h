#pragma once
// Test stand-ins for the internet components (same headers as the real ones, linked into the
// native installer tests only). The GET plays what the test set; each downloader waits for
// the test to play its events.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/inet/HttpGet.h"
#include "platform/inet/MultipartHttpDownloader.h"

struct TFakeGet {
  std::string Body;       // written to the receive stream
  bool Raise = false;     // then raises EHttpException, after the body
  int RaiseStatus = 404;  // the status it raises with
  // What the GETs were asked for, in order.
  std::vector<std::u16string> URLs;
  std::vector<uint32_t> IdleTimeouts;
  // The bounds each GET was given: its body cap and its total time.
  std::vector<int64_t> BodyCaps;
  std::vector<uint32_t> TotalTimeouts;
};
// The script of every GET in this process; reset by the tests.
TFakeGet& FakeGet();

// What a downloader was given, and the events a test plays on it.
struct TFakeDownloadState {
  std::unique_ptr<TStream> Stream;
  double Percent = 0;
  bool Started = false;
};

class TFakeDownload {
 public:
  // The downloader made last in this process (nullptr when none lives).
  static TFakeDownload Last();
  explicit TFakeDownload(TMultipartHttpDownloader* downloader);

  TMultipartHttpDownloader* Component() const { return FDownloader; }
  bool Started() const;
  // Writes into the held file stream.
  void Write(const std::string& bytes);
  void Display(const std::u16string& line);
  // Sets the percentage done, then raises OnShowStats.
  void Stats(double percent);
  // Closes and releases the stream when asked, then raises OnRequestDone.
  void Done(int errorCode, bool releaseStream);

 private:
  TMultipartHttpDownloader* FDownloader;
  TFakeDownloadState* FState;
};
