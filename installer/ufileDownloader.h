#pragma once
// The setup downloader: wraps the multipart downloader component, turns its statistics into
// a whole percentage, checks the complete file's SHA-256 on a worker thread, reports the
// outcome as an analytics event with its duration, and tells the installer when the file is
// complete and checked. Also the temporary names of the install flow.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/inet/MultipartHttpDownloader.h"
#include "platform/os/Object.h"

// The user's temporary folder, ending with a delimiter; empty when the system gives none.
std::u16string GetTempDirectory();
// The temporary folder followed by a new GUID in registry form and Extension. Raises when
// there is no temporary folder or no GUID.
std::u16string NewTempFileName(const std::u16string& Extension);

class TICSFileDownloader : public TObject {
 public:
  // Creates the target file (create or truncate, exclusive): raises when it cannot.
  TICSFileDownloader(const std::u16string& URL, const std::u16string& FileName);
  // Waits for a digest still being computed; its result is dropped.
  ~TICSFileDownloader() override;

  void Start();

  // 0-99 while the transfer runs (each change through OnProgress), 100 once checked.
  int32_t Percent() const { return FPercent; }
  TNotifyEvent OnProgress;
  // The file is complete, closed, and its digest known (and equal to ExpectedSHA256 when one
  // is given): once, on the main thread, after the "DownloadSucces" event.
  TNotifyEvent OnChecked;
  // The download failed: once, on the main thread, after the "DownloadFail" event. One of
  // OnChecked and OnFailed follows a started download.
  TNotifyEvent OnFailed;
  // Hex digits of the setup's SHA-256 that the file must have; empty: any digest will do.
  std::u16string ExpectedSHA256;
  // The signer's name that the file's Authenticode signature must carry, checked on the same
  // open file as the digest; empty: no signature is asked for.
  std::u16string Publisher;
  // The complete file's SHA-256 as 64 upper-case hexadecimal digits, once checked.
  const std::u16string& SHA256() const { return FSHA256; }
  // Whether the outcome is known and its event sent.
  bool Ended() const { return FEnded; }

  // The component's handlers.
  void DownloaderDisplay(TObject* Sender, const std::u16string& Msg);
  void DownloaderShowStats(TObject* Sender);
  void DownloaderRequestDone(TObject* Sender, int ErrorCode, const std::u16string& Reason);

  TMultipartHttpDownloader* Component() const { return FDownloader.get(); }

 private:
  class TDigestThread;
  // The digest worker's result, on the main thread.
  void DigestDone(bool Read, const std::u16string& Digest);
  void Finish(bool Succeeded);

  int32_t FPercent = 0;
  uint32_t FStartTick = 0;
  std::u16string FSeconds;
  std::u16string FSHA256;
  bool FEnded = false;
  std::unique_ptr<TMultipartHttpDownloader> FDownloader;
  std::u16string FFileName;
  // Expires with this object, so that a result queued for the main thread is then dropped.
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
  std::unique_ptr<TDigestThread> FDigest;
};
