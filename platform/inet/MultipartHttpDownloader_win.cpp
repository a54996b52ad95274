#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/inet/MultipartHttpDownloader.h"
#include "platform/inet/WinHttp.h"
#include "platform/os/MainThread.h"
#include "platform/os/Text.h"

namespace {

// A range is split only when both halves keep at least this much: below it a new
// connection's start costs more than it saves.
constexpr int64_t kMinPart = 64 * 1024;
constexpr DWORD kBufferSize = 64 * 1024;
constexpr auto kStatsInterval = std::chrono::seconds(1);
// How long the destructor waits for a worker stuck in a call that closing its handle did not
// end; such a worker is left to end by its own time-out and touches nothing of ours after.
constexpr auto kStopWait = std::chrono::seconds(5);

struct TPart {
  int64_t Next = 0;
  int64_t End = 0;  // exclusive; shrinks when the part is split
  int Failures = 0;
};

struct TFailure {
  int Status = 0;  // an HTTP error status, else 0
  DWORD Error = 0;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", giving -1), or "bytes */TOTAL" (first -1).
bool ParseContentRange(std::u16string_view text, int64_t& first, int64_t& last, int64_t& total) {
  text = Trim(text);
  if (text.size() < 6 || !SameTextAscii(text.substr(0, 6), u"bytes ")) return false;
  text = Trim(text.substr(6));
  const size_t slash = text.find(u'/');
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view span = text.substr(0, slash), size = text.substr(slash + 1);
  if (size == u"*") {
    total = -1;
  } else if (!TryDecimalDigits(size, total)) {
    return false;
  }
  if (span == u"*") {
    first = last = -1;
    return total >= 0;
  }
  const size_t dash = span.find(u'-');
  if (dash == std::u16string_view::npos) return false;
  return TryDecimalDigits(span.substr(0, dash), first) &&
         TryDecimalDigits(span.substr(dash + 1), last) && first <= last &&
         (total < 0 || last < total);
}

std::u16string Span(int64_t first, int64_t end) {
  return IntToText(first) + u"-" + IntToText(end - 1);
}

// Shared by the owner, its threads and the calls queued for the main thread, so that a
// worker the owner could not wait for still finds it.
struct TState {
  TMultipartHttpDownloader* Owner = nullptr;
  std::atomic<bool> OwnerGone{false};  // set and read on the main thread

  std::u16string Url;
  int PartCount = 1;
  uint32_t TimeoutMs = 30000;
  int RetryCount = 3;

  TWinHttpSession Session;
  TCancelSet Cancel;

  std::mutex Lock;  // everything below, and the stream: one writer at a time
  std::condition_variable Changed;
  std::unique_ptr<TStream> Stream;
  bool Stopped = false;  // the owner is going: no new request, no write
  bool Ranges = false;
  std::vector<TPart> Parts;
  int Running = 0;
  std::optional<TFailure> Failure;
  bool SupervisorDone = false;

  std::atomic<int64_t> Total{-1};
  std::atomic<int64_t> Received{0};
  std::atomic<bool> Complete{false};
};

// The threads' side, kept apart from the owner's members.
class TTransfer {
 public:
  explicit TTransfer(std::shared_ptr<TState> state) : S(std::move(state)) {}

  void Run() {
    try {
      Supervise();
    } catch (...) {
      Fail({0, ERROR_WINHTTP_INTERNAL_ERROR});
      Finish();
    }
    std::lock_guard<std::mutex> hold(S->Lock);
    S->SupervisorDone = true;
    S->Changed.notify_all();
  }

  // Runs Fn on the main thread, unless the owner has begun to go by then.
  static void Post(const std::shared_ptr<TState>& s,
                   std::function<void(TMultipartHttpDownloader*)> fn) {
    try {
      QueueOnMainThread([s, fn = std::move(fn)] {
        if (!s->OwnerGone) fn(s->Owner);
      });
    } catch (...) {
      // No main thread to hand over to: nobody is left to tell.
    }
  }

 private:
  void Display(std::u16string msg) {
    Post(S, [msg = std::move(msg)](TMultipartHttpDownloader* owner) {
      if (owner->OnDisplay) owner->OnDisplay(owner, msg);
    });
  }
  void Stats() {
    Post(S, [](TMultipartHttpDownloader* owner) {
      if (owner->OnShowStats) owner->OnShowStats(owner);
    });
  }

  // The first failure decides the outcome; the other connections are stopped.
  void Fail(TFailure failure) {
    {
      std::lock_guard<std::mutex> hold(S->Lock);
      if (!S->Failure) S->Failure = failure;
      S->Changed.notify_all();
    }
    S->Cancel.Stop();
  }

  bool Going() {
    std::lock_guard<std::mutex> hold(S->Lock);
    return !S->Stopped && !S->Failure;
  }

  // Waits before a retry; false when the transfer ended meanwhile.
  bool Pause(int attempt) {
    std::unique_lock<std::mutex> hold(S->Lock);
    S->Changed.wait_for(hold, std::chrono::milliseconds(250 * attempt),
                        [&] { return S->Stopped || S->Failure.has_value(); });
    return !S->Stopped && !S->Failure;
  }

  static TFailure FromStatus(int status) {
    // A success status that is not the one asked for is a server that broke the protocol.
    if (status >= 400) return {status, 0};
    return {0, ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
  }

  void Supervise() {
    if (DWORD error = S->Session.Open()) {
      Fail({0, error});
      Finish();
      return;
    }
    TOpenRequest first;  // the first answer, whose body is the first part's
    if (!Open(first)) {
      Finish();
      return;
    }
    std::vector<std::thread> workers;
    // One worker for each of the parts laid out now: the first ones may already split theirs
    // while the others start, and a part made by a split belongs to the worker that made it.
    size_t count;
    {
      std::lock_guard<std::mutex> hold(S->Lock);
      count = S->Parts.size();
      S->Running = int(count);
    }
    for (size_t i = 0; i < count; ++i)
      workers.push_back(MakeThread(
          [this, i, &first] { Work(int(i), i == 0 && first.Request ? &first : nullptr); }));
    auto next = std::chrono::steady_clock::now() + kStatsInterval;
    for (;;) {
      std::unique_lock<std::mutex> hold(S->Lock);
      if (S->Changed.wait_until(hold, next, [&] { return S->Running == 0; })) break;
      hold.unlock();
      Stats();
      next += kStatsInterval;
    }
    for (auto& worker : workers) worker.join();
    first.Close();
    Finish();
  }

  // Asks for everything from the first byte: a 206 gives the size and carries the first
  // part, whose connection stops at the part's end; the others start once the size is known.
  // A server that ignores the range (or gives no size) sends the whole file on it instead.
  bool Open(TOpenRequest& first) {
    for (int attempt = 1;; ++attempt) {
      TOpenRequest open;
      TResponse response;
      DWORD error = SendGet(S->Session, S->Cancel, S->Url, u"Range: bytes=0-", S->TimeoutMs, 5,
                            open, response);
      S->Url = error ? S->Url : response.FinalUrl;
      TFailure failure{0, error};
      if (!error) {
        int64_t a = 0, b = 0, total = 0;
        const bool range = ParseContentRange(response.ContentRange, a, b, total);
        if (response.Status == 206 && range && a == 0 && total > 0) {
          SetLayout(true, total);
          first = std::move(open);
          Display(u"size " + IntToText(total) + u", ranges supported");
          return true;
        }
        if (response.Status == 206 && range && a == 0) {
          // Ranges without a size: this answer is the whole, on one connection.
          SetLayout(false, -1);
          first = std::move(open);
          Display(u"size unknown: one connection");
          return true;
        }
        if (response.Status == 416 && range && total == 0) {
          SetLayout(true, 0);
          Display(u"size 0");
          return true;
        }
        if (response.Status == 200) {
          SetLayout(false, response.ContentLength);
          first = std::move(open);
          Display(u"no ranges: one connection");
          return true;
        }
        failure = FromStatus(response.Status);
      }
      if (!Going()) return false;
      if (attempt > S->RetryCount || (failure.Status && failure.Status < 500)) {
        Fail(failure);
        return false;
      }
      Display(u"first request failed (" + FailureText(failure) + u"), retry " + IntToText(attempt));
      if (!Pause(attempt)) return false;
    }
  }

  void SetLayout(bool ranges, int64_t total) {
    std::lock_guard<std::mutex> hold(S->Lock);
    S->Ranges = ranges;
    S->Total = total;
    S->Parts.clear();
    if (!ranges) {
      S->Parts.push_back({0, total < 0 ? INT64_MAX : total, 0});
      return;
    }
    if (total == 0) {
      S->Stream->SetSize(0);
      return;
    }
    const int64_t count = std::clamp<int64_t>(total / kMinPart, 1, std::max(1, S->PartCount));
    for (int64_t i = 0; i < count; ++i)
      S->Parts.push_back({total * i / count, total * (i + 1) / count, 0});
  }

  static std::u16string FailureText(const TFailure& f) {
    return f.Status ? u"status " + IntToText(f.Status) : u"error " + IntToText(f.Error);
  }

  void Work(int part, TOpenRequest* first) {
    try {
      const int connection = part + 1;
      while (part >= 0 && Fetch(part, connection, first)) {
        first = nullptr;
        part = Split(part, connection);
      }
    } catch (...) {
      Fail({0, ERROR_WINHTTP_INTERNAL_ERROR});
    }
    std::lock_guard<std::mutex> hold(S->Lock);
    --S->Running;
    S->Changed.notify_all();
  }

  // Gives the free connection the second half of the largest part still running, or -1.
  int Split(int done, int connection) {
    std::lock_guard<std::mutex> hold(S->Lock);
    if (!S->Ranges || S->Stopped || S->Failure) return -1;
    int largest = -1;
    for (int i = 0; i < int(S->Parts.size()); ++i) {
      const TPart& p = S->Parts[i];
      if (i != done && p.Next < p.End &&
          (largest < 0 || p.End - p.Next > S->Parts[largest].End - S->Parts[largest].Next))
        largest = i;
    }
    if (largest < 0) return -1;
    TPart& p = S->Parts[largest];
    const int64_t rest = p.End - p.Next;
    if (rest < 2 * kMinPart) return -1;
    const int64_t middle = p.Next + rest / 2, end = p.End;
    // Before the push_back, which may move the parts (and p with them).
    p.End = middle;
    S->Parts.push_back({middle, end, 0});
    Display(u"split: " + Span(middle, end) + u" to connection " + IntToText(connection));
    return int(S->Parts.size()) - 1;
  }

  // Fetches one part to its end, retrying from its last byte; false when the transfer ends.
  bool Fetch(int index, int connection, TOpenRequest* first) {
    std::vector<char> buffer(kBufferSize);
    for (int attempt = 1;; ++attempt) {
      int64_t next, end;
      bool ranges;
      {
        std::lock_guard<std::mutex> hold(S->Lock);
        if (S->Stopped || S->Failure) return false;
        next = S->Parts[index].Next;
        end = S->Parts[index].End;
        ranges = S->Ranges;
      }
      if (next >= end) return true;
      TOpenRequest own;
      TOpenRequest* open = first;
      first = nullptr;
      TFailure failure;
      if (attempt == 1 && ranges)
        Display(u"range " + Span(next, end) + u" on connection " + IntToText(connection));
      if (!open) {
        open = &own;
        TResponse response;
        const std::u16string header = ranges ? u"Range: bytes=" + Span(next, end) : u"";
        failure.Error =
            SendGet(S->Session, S->Cancel, S->Url, header, S->TimeoutMs, 5, own, response);
        if (!failure.Error) {
          int64_t a = 0, b = 0, total = 0;
          if (ranges) {
            // Exactly the range asked for, of the file whose size the first answer gave.
            if (response.Status != 206) {
              failure = FromStatus(response.Status);
            } else if (!ParseContentRange(response.ContentRange, a, b, total) || a != next ||
                       b != end - 1 || total != S->Total) {
              failure.Error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            }
          } else if (response.Status != 200) {
            failure = FromStatus(response.Status);
          }
        }
      }
      if (!failure.Error && !failure.Status) {
        failure = Read(index, *open, buffer, attempt);
        if (!failure.Error && !failure.Status) {
          // The first request asked for more than its part: the rest is not wanted here.
          open->Close();
          return true;
        }
      }
      open->Close();
      if (!Going()) return false;
      if (failure.Error == ERROR_WRITE_FAULT || attempt > S->RetryCount) {
        Display(u"range " + Span(next, end) + u" failed (" + FailureText(failure) + u")");
        Fail(failure);
        return false;
      }
      Display(u"range " + Span(next, end) + u" broke (" + FailureText(failure) + u"), retry " +
              IntToText(attempt) + u" on connection " + IntToText(connection));
      if (!ranges) {
        // Without ranges only a new start from the first byte can mend it.
        std::lock_guard<std::mutex> hold(S->Lock);
        S->Received -= S->Parts[index].Next;
        S->Parts[index].Next = 0;
      }
      if (!Pause(attempt)) return false;
    }
  }

  // Reads the body into the part until the part's end (which a split may move closer).
  TFailure Read(int index, TOpenRequest& open, std::vector<char>& buffer, int& attempt) {
    for (;;) {
      DWORD got = 0;
      if (DWORD error = ReadSome(open, buffer.data(), DWORD(buffer.size()), got)) return {0, error};
      std::lock_guard<std::mutex> hold(S->Lock);
      if (S->Stopped || S->Failure) return {0, ERROR_WINHTTP_OPERATION_CANCELLED};
      TPart& part = S->Parts[index];
      if (got == 0) {
        if (part.End == INT64_MAX) {
          // A length nobody announced ends with the body.
          part.End = part.Next;
          S->Total = part.Next;
          return {};
        }
        return {0, ERROR_WINHTTP_CONNECTION_ERROR};
      }
      const int64_t take = std::min<int64_t>(got, part.End - part.Next);
      if (take > 0) {
        S->Stream->Seek(part.Next, soBeginning);
        if (S->Stream->Write(buffer.data(), int32_t(take)) != int32_t(take))
          return {0, ERROR_WRITE_FAULT};
        part.Next += take;
        S->Received += take;
        // Progress: the part's count of failures in a row starts again.
        attempt = 1;
      }
      if (part.Next >= part.End) return {};
    }
  }

  void Finish() {
    bool ok;
    TFailure failure;
    {
      std::lock_guard<std::mutex> hold(S->Lock);
      ok = !S->Failure && !S->Stopped;
      for (const TPart& p : S->Parts) ok = ok && p.Next >= p.End;
      if (ok && S->Total < 0) S->Total = S->Received.load();
      if (!ok) failure = S->Failure.value_or(TFailure{0, ERROR_WINHTTP_OPERATION_CANCELLED});
      S->Complete = ok;
    }
    Display(ok ? u"done: " + IntToText(S->Received) + u" bytes"
               : u"failed: " + FailureText(failure));
    Stats();
    Post(S, [ok, failure, s = S](TMultipartHttpDownloader* owner) {
      int code = 200;
      std::u16string reason = u"OK";
      if (ok) {
        std::lock_guard<std::mutex> hold(s->Lock);
        s->Stream.reset();
      } else {
        code = failure.Status ? failure.Status : int(failure.Error);
        reason = FailureText(failure);
      }
      if (owner->OnRequestDone) owner->OnRequestDone(owner, code, reason);
    });
  }

  std::shared_ptr<TState> S;
};

}  // namespace

struct TMultipartHttpDownloader::TImpl {
  std::shared_ptr<TState> State = std::make_shared<TState>();
  std::thread Supervisor;
  bool Started = false;
};

TMultipartHttpDownloader::TMultipartHttpDownloader() : FImpl(std::make_unique<TImpl>()) {
  FImpl->State->Owner = this;
}

TMultipartHttpDownloader::~TMultipartHttpDownloader() {
  auto s = FImpl->State;
  s->OwnerGone = true;
  {
    std::lock_guard<std::mutex> hold(s->Lock);
    s->Stopped = true;
    s->Changed.notify_all();
  }
  s->Cancel.Stop();
  if (FImpl->Supervisor.joinable()) {
    std::unique_lock<std::mutex> hold(s->Lock);
    const bool ended = s->Changed.wait_for(hold, kStopWait, [&] { return s->SupervisorDone; });
    hold.unlock();
    if (ended) {
      FImpl->Supervisor.join();
    } else {
      FImpl->Supervisor.detach();
    }
  }
  std::lock_guard<std::mutex> hold(s->Lock);
  s->Stream.reset();
}

void TMultipartHttpDownloader::SetFileStream(std::unique_ptr<TStream> Stream) {
  std::lock_guard<std::mutex> hold(FImpl->State->Lock);
  FImpl->State->Stream = std::move(Stream);
}

TStream* TMultipartHttpDownloader::FileStream() const {
  std::lock_guard<std::mutex> hold(FImpl->State->Lock);
  return FImpl->State->Stream.get();
}

void TMultipartHttpDownloader::Start() {
  if (FImpl->Started) return;
  FImpl->Started = true;
  auto s = FImpl->State;
  s->Url = URL;
  s->PartCount = std::max(1, PartCount);
  s->TimeoutMs = IdleTimeoutMs;
  s->RetryCount = std::max(0, RetryCount);
  TTransfer::Post(s, [](TMultipartHttpDownloader* owner) {
    if (owner->OnShowStats) owner->OnShowStats(owner);
  });
  if (!FileStream()) {
    TTransfer::Post(s, [](TMultipartHttpDownloader* owner) {
      if (owner->OnRequestDone)
        owner->OnRequestDone(owner, ERROR_WINHTTP_INTERNAL_ERROR, u"no file stream");
    });
    return;
  }
  FImpl->Supervisor = MakeThread([s] { TTransfer(s).Run(); });
}

double TMultipartHttpDownloader::PercentDone() const {
  const auto& s = *FImpl->State;
  if (s.Complete) return 100.0;
  const int64_t total = s.Total;
  return total > 0 ? double(s.Received) * 100.0 / double(total) : 0.0;
}

int64_t TMultipartHttpDownloader::TotalSize() const { return FImpl->State->Total; }
int64_t TMultipartHttpDownloader::BytesReceived() const { return FImpl->State->Received; }
