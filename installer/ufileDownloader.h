#pragma once
// The setup downloader: wraps the multipart downloader component, turns its statistics into
// a whole percentage, reports the outcome as an analytics event with its duration, and tells
// the installer when the file is complete. Also the temporary names of the install flow.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/inet/MultipartHttpDownloader.h"
#include "platform/os/Object.h"

// The user's temporary folder, ending with a delimiter.
std::u16string GetTempDirectory();
// The temporary folder followed by a new GUID in registry form and Extension.
std::u16string NewTempFileName(const std::u16string& Extension);

class TICSFileDownloader : public TObject {
 public:
  // Creates the target file (create or truncate, exclusive): raises when it cannot.
  TICSFileDownloader(const std::u16string& URL, const std::u16string& FileName);
  ~TICSFileDownloader() override;

  void Start();

  int32_t Percent() const { return FPercent; }
  TNotifyEvent OnProgress;
  // Hex digits of the setup's SHA-256 that the file must have; empty: no check.
  std::u16string ExpectedSHA256;

  // The component's handlers.
  void DownloaderDisplay(TObject* Sender, const std::u16string& Msg);
  void DownloaderShowStats(TObject* Sender);
  void DownloaderRequestDone(TObject* Sender, int ErrorCode, const std::u16string& Reason);

  TMultipartHttpDownloader* Component() const { return FDownloader.get(); }

 private:
  // Whether the released file has the digest that ExpectedSHA256 names.
  bool DigestMatches() const;

  int32_t FPercent = 0;
  uint32_t FStartTick = 0;
  std::unique_ptr<TMultipartHttpDownloader> FDownloader;
  std::u16string FFileName;
};
