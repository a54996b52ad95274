#include "installer/ufileDownloader.h"

#include <cmath>

#include "analytics/GaTracker.h"
#include "platform/os/DebugOutput.h"
#include "platform/os/Exception.h"
#include "platform/os/FileStream.h"
#include "platform/os/Files.h"
#include "platform/os/Guid.h"
#include "platform/os/Sha256.h"
#include "platform/os/Text.h"
#include "platform/os/Tick.h"

std::u16string GetTempDirectory() { return SystemTempPath(); }

std::u16string NewTempFileName(const std::u16string& Extension) {
  TGuid guid;
  if (!CreateGuid(guid)) throw Exception(u"Cannot make a GUID for a temporary name");
  return IncludeTrailingPathDelimiter(GetTempDirectory()) + GuidToString(guid) + Extension;
}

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

TICSFileDownloader::~TICSFileDownloader() = default;

void TICSFileDownloader::Start() {
  FStartTick = TickCount32();
  FDownloader->Start();
}

void TICSFileDownloader::DownloaderDisplay(TObject*, const std::u16string& Msg) {
  DebugOutput(Msg);
}

void TICSFileDownloader::DownloaderShowStats(TObject*) {
  // nearbyint rounds in the default mode: to nearest, a half to the even neighbour.
  FPercent = int32_t(std::nearbyint(FDownloader->PercentDone()));
  // 100 is reported once, by the end of the transfer, when the file is closed.
  if (FPercent < 100 && OnProgress) OnProgress(this);
}

bool TICSFileDownloader::DigestMatches() const {
  if (ExpectedSHA256.empty()) return true;
  // A pin that is not 64 hexadecimal digits can never match: it is a broken pin, not none.
  if (ExpectedSHA256.size() != 64) return false;
  for (const char16_t c : ExpectedSHA256) {
    if (HexDigitValue(c) < 0) return false;
  }
  std::u16string actual;
  if (!FileSha256Hex(FFileName, actual)) return false;
  return SameTextAscii(actual, ExpectedSHA256);
}

void TICSFileDownloader::DownloaderRequestDone(TObject*, int ErrorCode, const std::u16string&) {
  DebugOutput(u"................." + IntToText(ErrorCode));
  const std::u16string seconds = IntToText(WholeSeconds(FStartTick, TickCount32()));
  // The file can be read only once the component has let go of it.
  const bool released = FDownloader->FileStream() == nullptr;
  const bool trusted = released && DigestMatches();
  const bool succeeded = ErrorCode == 200 && (ExpectedSHA256.empty() || trusted);
  GATracker()->SendEvent(u"MainFeature1", succeeded ? u"DownloadSucces" : u"DownloadFail", seconds,
                         0);
  if (trusted) {
    FPercent = 100;
    if (OnProgress) OnProgress(this);
  }
}
