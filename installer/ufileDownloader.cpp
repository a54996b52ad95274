#include "installer/ufileDownloader.h"

#include <cmath>
#include <functional>

#include "analytics/GaTracker.h"
#include "platform/os/Authenticode.h"
#include "platform/os/DebugOutput.h"
#include "platform/os/Exception.h"
#include "platform/os/FileStream.h"
#include "platform/os/Files.h"
#include "platform/os/Guid.h"
#include "platform/os/MainThread.h"
#include "platform/os/Sha256.h"
#include "platform/os/Text.h"
#include "platform/os/Thread.h"
#include "platform/os/Tick.h"

std::u16string GetTempDirectory() { return SystemTempPath(); }

std::u16string NewTempFileName(const std::u16string& Extension) {
  const std::u16string dir = GetTempDirectory();
  // Without a folder the name would land in the drive's root or the working folder.
  if (dir.empty()) throw Exception(u"No temporary folder");
  TGuid guid;
  if (!CreateGuid(guid)) throw Exception(u"Cannot make a GUID for a temporary name");
  return IncludeTrailingPathDelimiter(dir) + GuidToString(guid) + Extension;
}

namespace {
std::u16string HexCode(uint32_t code) {
  std::u16string text = u"0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += char16_t(HexDigit(int(code >> shift)));
  return text;
}
}  // namespace

// Reads the file once and hands its digest to the main thread, so that a large setup does
// not hold up the window. With a publisher asked for, the signature is judged on the same open
// file, which nobody can change meanwhile: the digest that the install step checks again is
// then the digest of the signed bytes.
class TICSFileDownloader::TDigestThread : public TThread {
 public:
  using TDone = std::function<void(bool Read, const std::u16string& Digest)>;
  TDigestThread(std::u16string FileName, std::u16string Publisher, TDone Done)
      : TThread(true),
        FFileName(std::move(FileName)),
        FPublisher(std::move(Publisher)),
        FDone(std::move(Done)) {}
  ~TDigestThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    std::u16string digest;
    bool read = false;
    try {
      TFileStream file(FFileName, TFileMode::OpenRead);
      read = StreamSha256Hex(file, digest, [this] { return Terminated(); });
      uint32_t error = 0;
      if (read && !FPublisher.empty() && !Terminated() && !IsSignedBy(file, FPublisher, error)) {
        DebugOutput(u"Setup signature refused: " + HexCode(error));
        read = false;
      }
    } catch (const Exception&) {
      read = false;
    }
    if (Terminated()) return;
    QueueOnMainThread([done = FDone, read, digest] { done(read, digest); });
  }

 private:
  std::u16string FFileName;
  std::u16string FPublisher;
  TDone FDone;
};

TICSFileDownloader::TICSFileDownloader(const std::u16string& URL, const std::u16string& FileName)
    : FDownloader(std::make_unique<TMultipartHttpDownloader>()), FFileName(FileName) {
  FDownloader->OnDisplay = [this](TObject* Sender, const std::u16string& Msg) {
    DownloaderDisplay(Sender, Msg);
  };
  FDownloader->OnRequestDone = [this](TObject* Sender, int ErrorCode,
                                      const std::u16string& Reason) {
    DownloaderRequestDone(Sender, ErrorCode, Reason);
  };
  FDownloader->OnShowStats = [this](TObject* Sender) { DownloaderShowStats(Sender); };
  FDownloader->PartCount = 5;
  FDownloader->URL = URL;
  // Left to raise: a download with nowhere to go cannot be had.
  FDownloader->SetFileStream(std::make_unique<TFileStream>(FileName, TFileMode::Create));
}

TICSFileDownloader::~TICSFileDownloader() {
  // Both on the main thread: a result queued before this is dropped when it runs.
  FAlive.reset();
  FDigest.reset();
}

void TICSFileDownloader::Start() {
  FStartTick = TickCount32();
  FDownloader->Start();
}

void TICSFileDownloader::DownloaderDisplay(TObject*, const std::u16string& Msg) {
  DebugOutput(Msg);
}

void TICSFileDownloader::DownloaderShowStats(TObject*) {
  if (FEnded || FDigest) return;
  // nearbyint rounds in the default mode: to nearest, a half to the even neighbour.
  FPercent = int32_t(std::nearbyint(FDownloader->PercentDone()));
  // 100 stands for checked; the transfer's own end is no report.
  if (FPercent < 100 && OnProgress) OnProgress(this);
}

void TICSFileDownloader::DownloaderRequestDone(TObject*, int ErrorCode, const std::u16string&) {
  DebugOutput(u"................." + IntToText(ErrorCode));
  if (FEnded || FDigest) return;
  FSeconds = IntToText(WholeSeconds(FStartTick, TickCount32()));
  // The file can be read only once the component has let go of it, which it does only when
  // every byte has come. A pin that is not a digest can never match: it is a broken pin,
  // not none.
  const bool released = FDownloader->FileStream() == nullptr;
  if (ErrorCode != 200 || !released || (!ExpectedSHA256.empty() && !IsSha256Hex(ExpectedSHA256))) {
    Finish(false);
    return;
  }
  std::weak_ptr<int> alive = FAlive;
  FDigest = std::make_unique<TDigestThread>(FFileName, Publisher,
                                            [this, alive](bool Read, const std::u16string& Digest) {
                                              if (!alive.expired()) DigestDone(Read, Digest);
                                            });
  try {
    FDigest->Start();
  } catch (const Exception&) {
    Finish(false);
  }
}

void TICSFileDownloader::DigestDone(bool Read, const std::u16string& Digest) {
  if (FEnded) return;
  const bool trusted = Read && (ExpectedSHA256.empty() || SameTextAscii(Digest, ExpectedSHA256));
  if (trusted) FSHA256 = Digest;
  Finish(trusted);
}

void TICSFileDownloader::Finish(bool Succeeded) {
  FEnded = true;
  GATracker()->SendEvent(u"MainFeature1", Succeeded ? u"DownloadSucces" : u"DownloadFail", FSeconds,
                         0);
  if (!Succeeded) {
    if (OnFailed) OnFailed(this);
    return;
  }
  FPercent = 100;
  if (OnChecked) OnChecked(this);
}
