#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/inet/HttpGet.h"
#include "platform/inet/WinHttp.h"
#include "platform/os/MainThread.h"
#include "platform/os/Tick.h"

namespace {

struct TLimits {
  uint32_t IdleTimeoutMs;
  int MaxRedirects;
  int64_t MaxBodyBytes;
};

struct TOutcome {
  int Status = 0;
  DWORD Error = 0;
  bool StreamFailed = false;
  bool TooLarge = false;
};

// What Get and its worker share. The worker may outlive Get: a wait inside WinHTTP does
// not always end when its handle is closed, and Get does not wait for it once the transfer
// is given up. From then on the worker stores nothing.
struct TShared {
  std::mutex Lock;
  std::condition_variable Ended;
  bool Done = false;
  bool Abandoned = false;
  TOutcome Outcome;
  TStream* Stream = nullptr;
  TCancelSet Cancel;

  // False when the stream refuses the bytes or Get has given the transfer up.
  bool Store(const char* bytes, DWORD count) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Abandoned) return false;
    return !Stream || Stream->Write(bytes, int32_t(count)) == int32_t(count);
  }
};

// The transfer itself, on the worker.
TOutcome Transfer(const std::u16string& url, const TLimits& limits, TShared& shared) {
  TOutcome outcome;
  TWinHttpSession session;
  if ((outcome.Error = session.Open()) != 0) return outcome;
  TOpenRequest open;
  TResponse response;
  outcome.Error = SendGet(session, shared.Cancel, url, u"", limits.IdleTimeoutMs,
                          limits.MaxRedirects, open, response);
  if (outcome.Error) return outcome;
  outcome.Status = response.Status;
  if (outcome.Status >= 400 && outcome.Status != 401 && outcome.Status != 407) return outcome;
  // A length given beyond the cap fails before a byte is stored.
  if (limits.MaxBodyBytes > 0 && response.ContentLength > limits.MaxBodyBytes) {
    outcome.TooLarge = true;
    return outcome;
  }
  std::vector<char> buffer(64 * 1024);
  int64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if ((outcome.Error = ReadSome(open, buffer.data(), DWORD(buffer.size()), got)) != 0 || got == 0)
      return outcome;
    total += got;
    if (limits.MaxBodyBytes > 0 && total > limits.MaxBodyBytes) {
      outcome.TooLarge = true;
      return outcome;
    }
    if (!shared.Store(buffer.data(), got)) {
      outcome.StreamFailed = true;
      return outcome;
    }
  }
}

// The same failure whether the end came before the start or during the wait.
[[noreturn]] void ThrowEnding(const std::u16string& url) {
  throw EHttpException(u"GET " + url + u" cancelled: the program is ending", 0,
                       ERROR_WINHTTP_OPERATION_CANCELLED);
}

}  // namespace

TMyHttpCli::TMyHttpCli() = default;
TMyHttpCli::~TMyHttpCli() = default;

void TMyHttpCli::Get() {
  FStatusCode = 0;
  const bool pumping = IsMainThread();
  // The program is ending: nothing new is fetched.
  if (pumping && MainThreadEnding()) ThrowEnding(URL);

  auto shared = std::make_shared<TShared>();
  shared->Stream = RcvdStream;
  const TLimits limits{IdleTimeoutMs, MaxRedirects, MaxBodyBytes};
  std::thread worker([shared, url = URL, limits, pumping] {
    TOutcome result;
    try {
      result = Transfer(url, limits, *shared);
    } catch (...) {
      // A stream that raises ends the transfer like one that refuses the bytes.
      result.StreamFailed = true;
    }
    {
      std::lock_guard<std::mutex> guard(shared->Lock);
      shared->Outcome = result;
      shared->Done = true;
    }
    shared->Ended.notify_all();
    // Wakes the dispatch loop below at once.
    if (!pumping) return;
    try {
      QueueOnMainThread([] {});
    } catch (...) {
    }
  });
  const auto finished = [&shared] {
    std::lock_guard<std::mutex> guard(shared->Lock);
    return shared->Done;
  };

  // Waits for the worker in steps short enough to notice the end of the program and the
  // total bound.
  const uint32_t start = TickCount32();
  const uint32_t totalMs = TotalTimeoutMs;
  bool cancelled = false, overTime = false;
  while (!finished()) {
    if (pumping && MainThreadEnding()) {
      cancelled = true;
      break;
    }
    const uint32_t elapsed = TickCount32() - start;
    if (totalMs > 0 && elapsed >= totalMs) {
      overTime = true;
      break;
    }
    uint32_t stepMs = 100;
    if (totalMs > 0 && totalMs - elapsed < stepMs) stepMs = totalMs - elapsed;
    if (pumping) {
      DispatchMainThread(stepMs);
    } else {
      std::unique_lock<std::mutex> guard(shared->Lock);
      shared->Ended.wait_for(guard, std::chrono::milliseconds(stepMs),
                             [&] { return shared->Done; });
    }
  }
  TOutcome outcome;
  if (cancelled || overTime) {
    // Given up: closing the requests ends the worker's waits where WinHTTP allows; where it
    // does not, the worker ends by itself later, storing nothing more.
    {
      std::lock_guard<std::mutex> guard(shared->Lock);
      shared->Abandoned = true;
    }
    shared->Cancel.Stop();
    worker.detach();
  } else {
    worker.join();
    outcome = shared->Outcome;
  }

  FStatusCode = outcome.Status;
  if (cancelled) ThrowEnding(URL);
  if (overTime)
    throw EHttpException(u"GET " + URL + u" took longer than " + IntToText(totalMs) + u" ms", 0,
                         ERROR_WINHTTP_TIMEOUT);
  if (outcome.TooLarge)
    throw EHttpException(u"GET " + URL + u": the body is larger than " +
                             IntToText(int64_t(MaxBodyBytes)) + u" bytes",
                         0, 0);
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
