/*
 * Performs a blocking HTTP GET on a worker thread while the caller waits. A caller on the main
 * thread keeps dispatching queued work meanwhile; another one just joins. The worker leaves its
 * result in a shared outcome, which Get reads after the join and turns into a status or an
 * exception.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "platform/inet/HttpGet.h"
#include "platform/inet/WinHttp.h"
#include "platform/os/MainThread.h"

namespace {

struct TOutcome {
  int Status = 0;
  DWORD Error = 0;
  bool StreamFailed = false;
};

// The transfer itself, on the worker.
TOutcome Transfer(const std::u16string& url, TStream* stream, uint32_t timeoutMs,
                  int maxRedirects) {
  TOutcome outcome;
  TWinHttpSession session;
  TCancelSet cancel;
  if ((outcome.Error = session.Open()) != 0) return outcome;
  TOpenRequest open;
  TResponse response;
  outcome.Error = SendGet(session, cancel, url, u"", timeoutMs, maxRedirects, open, response);
  if (outcome.Error) return outcome;
  outcome.Status = response.Status;
  // 401 and 407 go on, so their bodies are stored like that of a successful answer.
  if (outcome.Status >= 400 && outcome.Status != 401 && outcome.Status != 407) return outcome;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if ((outcome.Error = ReadSome(open, buffer.data(), DWORD(buffer.size()), got)) != 0 || got == 0)
      return outcome;
    // A short write counts as a failure, since the stored body would have a gap.
    if (stream && stream->Write(buffer.data(), int32_t(got)) != int32_t(got)) {
      outcome.StreamFailed = true;
      return outcome;
    }
  }
}

}  // namespace

TMyHttpCli::TMyHttpCli() = default;
TMyHttpCli::~TMyHttpCli() = default;

void TMyHttpCli::Get() {
  FStatusCode = 0;
  TOutcome outcome;
  std::atomic<bool> done{false};
  // Copies the settings, because work dispatched during the wait may change the fields while the
  // worker runs.
  const std::u16string url = URL;
  TStream* stream = RcvdStream;
  const uint32_t timeoutMs = IdleTimeoutMs;
  const int maxRedirects = MaxRedirects;
  const bool pumping = IsMainThread();
  std::thread worker([&] {
    // An exception that left the thread function would end the process.
    try {
      outcome = Transfer(url, stream, timeoutMs, maxRedirects);
    } catch (...) {
      // A stream that raises ends the transfer like one that refuses the bytes.
      outcome.StreamFailed = true;
    }
    done = true;
    // Wakes the dispatch loop below at once.
    if (!pumping) return;
    // If queueing fails, the loop still sees done after its current dispatch call.
    try {
      QueueOnMainThread([] {});
    } catch (...) {
    }
  });
  if (pumping) {
    while (!done) DispatchMainThread(100);
  }
  // The worker uses locals of this call by reference, so it must end before they are read or go
  // away.
  worker.join();

  // Stored before any throw. If the body breaks off after a 200, StatusCode() gives 200 while the
  // exception carries 0 and the network error.
  FStatusCode = outcome.Status;
  if (outcome.Error) {
    const uint32_t code = outcome.Error;
    throw EHttpException(u"GET " + URL + u" failed: error " + IntToText(code), 0, code);
  }
  if (outcome.StreamFailed)
    throw EHttpException(u"GET " + URL + u": the body could not be stored", 0, 0);
  if (outcome.Status >= 400 && outcome.Status != 401 && outcome.Status != 407)
    throw EHttpException(u"GET " + URL + u" failed: status " + IntToText(outcome.Status),
                         outcome.Status, 0);
}
