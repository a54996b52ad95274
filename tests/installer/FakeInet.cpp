/*
 * Plays the internet components from a script, with no network. A GET logs its request in the one
 * shared TFakeGet, writes the scripted body, then ends with 200 or throws. Starting a downloader
 * only sets a flag; its events fire when a test calls Display, Stats or Done on a TFakeDownload.
 * That handle finds the downloader's state through a registry kept by the constructor and
 * destructor, and holds raw pointers, so it must not outlive the downloader.
 */
#include "tests/installer/FakeInet.h"

#include <map>

namespace {

// The components live on the test's main thread only.
std::map<TMultipartHttpDownloader*, TFakeDownloadState*>& Live() {
  static std::map<TMultipartHttpDownloader*, TFakeDownloadState*> live;
  return live;
}
TMultipartHttpDownloader* gLast = nullptr;

}  // namespace

TFakeGet& FakeGet() {
  static TFakeGet script;
  return script;
}

TMyHttpCli::TMyHttpCli() = default;
TMyHttpCli::~TMyHttpCli() = default;

void TMyHttpCli::Get() {
  TFakeGet& script = FakeGet();
  script.URLs.push_back(URL);
  script.IdleTimeouts.push_back(IdleTimeoutMs);
  script.BodyCaps.push_back(MaxBodyBytes);
  script.TotalTimeouts.push_back(TotalTimeoutMs);
  // Written before the raise, so a failing GET leaves its body in the stream.
  if (RcvdStream && !script.Body.empty()) {
    RcvdStream->Write(script.Body.data(), int32_t(script.Body.size()));
  }
  if (script.Raise) {
    FStatusCode = script.RaiseStatus;
    throw EHttpException(u"fake failure", script.RaiseStatus, 0);
  }
  FStatusCode = 200;
}

struct TMultipartHttpDownloader::TImpl : TFakeDownloadState {};

TMultipartHttpDownloader::TMultipartHttpDownloader() : FImpl(std::make_unique<TImpl>()) {
  Live()[this] = FImpl.get();
  gLast = this;
}

TMultipartHttpDownloader::~TMultipartHttpDownloader() {
  Live().erase(this);
  // No fallback to an older one: make A, then B, destroy B, and Last() holds nullptr though A
  // lives.
  if (gLast == this) gLast = nullptr;
}

void TMultipartHttpDownloader::SetFileStream(std::unique_ptr<TStream> Stream) {
  FImpl->Stream = std::move(Stream);
}
TStream* TMultipartHttpDownloader::FileStream() const { return FImpl->Stream.get(); }
void TMultipartHttpDownloader::Start() { FImpl->Started = true; }
double TMultipartHttpDownloader::PercentDone() const { return FImpl->Percent; }
int64_t TMultipartHttpDownloader::TotalSize() const { return 0; }
int64_t TMultipartHttpDownloader::BytesReceived() const { return 0; }

TFakeDownload TFakeDownload::Last() { return TFakeDownload(gLast); }

// A null downloader gives a handle whose Started() is false; an unregistered one makes at() throw.
TFakeDownload::TFakeDownload(TMultipartHttpDownloader* downloader)
    : FDownloader(downloader), FState(downloader ? Live().at(downloader) : nullptr) {}

bool TFakeDownload::Started() const { return FState && FState->Started; }

void TFakeDownload::Write(const std::string& bytes) {
  FState->Stream->Write(bytes.data(), int32_t(bytes.size()));
}

void TFakeDownload::Display(const std::u16string& line) {
  if (FDownloader->OnDisplay) FDownloader->OnDisplay(FDownloader, line);
}

void TFakeDownload::Stats(double percent) {
  FState->Percent = percent;
  if (FDownloader->OnShowStats) FDownloader->OnShowStats(FDownloader);
}

void TFakeDownload::Done(int errorCode, bool releaseStream) {
  // Reset first, so the handler already finds FileStream() null.
  if (releaseStream) FState->Stream.reset();
  if (FDownloader->OnRequestDone) FDownloader->OnRequestDone(FDownloader, errorCode, u"fake");
}
