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
// The end of the one part of a file whose size the server has not given yet.
constexpr int64_t kUnknownEnd = INT64_MAX;

struct TPart {
  int64_t Next = 0;
  int64_t End = 0;  // exclusive; shrinks when the part is split
};

struct TFailure {
  int Status = 0;  // an HTTP error status, else 0
  DWORD Error = 0;
  bool Changed = false;  // the file on the server is not the one the first answer began
  explicit operator bool() const { return Status || Error; }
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

// The value of a Range line: FIRST-LAST, or FIRST- up to an end not known yet.
std::u16string Span(int64_t first, int64_t end) {
  return IntToText(first) + u"-" + (end == kUnknownEnd ? u"" : IntToText(end - 1));
}

// Every request asks for the bytes as they are: WinHTTP does not decode a body unless
// WINHTTP_OPTION_DECOMPRESSION is set, and a coded body is not the file's bytes.
std::u16string RequestHeaders(const std::u16string& range, const std::u16string& ifRange) {
  std::u16string lines = u"Accept-Encoding: identity";
  if (!range.empty()) lines += u"\r\nRange: bytes=" + range;
  if (!ifRange.empty()) lines += u"\r\nIf-Range: " + ifRange;
  return lines;
}

bool Identity(const TResponse& r) {
  const std::u16string_view coding = Trim(r.ContentEncoding);
  return coding.empty() || SameTextAscii(coding, u"identity");
}

// What tells one version of the file from another, as the first answer gave it.
struct TVersion {
  std::u16string ETag, LastModified;

  // If-Range takes a strong ETag only (a weak one never matches there), else the date.
  std::u16string IfRange() const {
    if (!ETag.empty() && ETag.rfind(u"W/", 0) != 0) return ETag;
    return LastModified;
  }
  // Whether an answer carries the very value sent as If-Range.
  bool Shows(const TResponse& r) const {
    const std::u16string sent = IfRange();
    return !sent.empty() && (r.ETag == sent || r.LastModified == sent);
  }
  // Only a value that both answers carry can tell.
  bool Differs(const TResponse& r) const {
    return (!ETag.empty() && !r.ETag.empty() && r.ETag != ETag) ||
           (!LastModified.empty() && !r.LastModified.empty() && r.LastModified != LastModified);
  }
};

// An answer whose body carries the file's bytes from the part's next byte up to End
// (exclusive).
struct TAnswer {
  TOpenRequest Open;
  int64_t End = 0;
};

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
  TVersion Version;
  std::vector<TPart> Parts;
  int Running = 0;
  std::optional<TFailure> Failure;
  bool StartedOver = false;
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

  static void Stats(const std::shared_ptr<TState>& s) {
    Post(s, [](TMultipartHttpDownloader* owner) {
      if (owner->OnShowStats) owner->OnShowStats(owner);
    });
  }

 private:
  void Display(std::u16string msg) {
    Post(S, [msg = std::move(msg)](TMultipartHttpDownloader* owner) {
      if (owner->OnDisplay) owner->OnDisplay(owner, msg);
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

  // An answer that cannot be taken, with the reason in the diagnostic lines.
  TFailure Refuse(const std::u16string& why, bool changed = false) {
    Display(u"refused: " + why);
    return {0, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, changed};
  }

  void Supervise() {
    if (DWORD error = S->Session.Open()) {
      Fail({0, error});
      Finish();
      return;
    }
    while (Round() && StartOver()) {
    }
    Finish();
  }

  // One pass over the file from its first answer; true when it ended because the file changed.
  bool Round() {
    TAnswer first;  // the first answer, whose body is the first part's
    if (!Open(first)) return false;
    // One worker for each of the parts laid out now: the first ones may already split theirs
    // while the others start, and a part made by a split belongs to the worker that made it.
    size_t count;
    {
      std::lock_guard<std::mutex> hold(S->Lock);
      count = S->Parts.size();
      S->Running = int(count);
    }
    std::vector<std::thread> workers;
    workers.reserve(count);  // so that a thread once made always finds its place
    for (size_t i = 0; i < count; ++i) {
      try {
        workers.push_back(
            MakeThread([this, i, &first] { Work(int(i), i == 0 ? &first : nullptr); }));
      } catch (...) {
        // A part without a thread is never fetched: the download fails, and the threads
        // already made stop and are waited for.
        Fail({0, ERROR_NOT_ENOUGH_MEMORY});
        std::lock_guard<std::mutex> hold(S->Lock);
        S->Running -= int(count - i);
        break;
      }
    }
    auto next = std::chrono::steady_clock::now() + kStatsInterval;
    for (;;) {
      std::unique_lock<std::mutex> hold(S->Lock);
      if (S->Changed.wait_until(hold, next, [&] { return S->Running == 0; })) break;
      hold.unlock();
      Stats(S);
      next += kStatsInterval;
    }
    for (auto& worker : workers) worker.join();
    first.Open.Close();
    std::lock_guard<std::mutex> hold(S->Lock);
    return S->Failure && S->Failure->Changed;
  }

  // The file changed under the download: once, everything again from the new version's
  // first byte. A file that changes again fails the download.
  bool StartOver() {
    std::lock_guard<std::mutex> hold(S->Lock);
    if (S->Stopped || S->StartedOver) return false;
    S->StartedOver = true;
    S->Failure.reset();
    S->Parts.clear();
    S->Total = -1;
    S->Received = 0;
    S->Stream->SetSize(0);
    // Under the lock: the owner's destructor marks Stopped under it before it stops the set.
    S->Cancel.Restart();
    Display(u"the file changed on the server: starting over");
    return true;
  }

  // Asks for everything from the first byte: a 206 gives the size and carries the first
  // part, whose connection stops at the part's end; the others start once the size is known.
  // A server that ignores the range sends the whole file on it instead.
  bool Open(TAnswer& first) {
    for (int attempt = 1;; ++attempt) {
      TAnswer answer;
      TResponse response;
      TFailure failure{0, SendGet(S->Session, S->Cancel, S->Url, RequestHeaders(u"0-", u""),
                                  S->TimeoutMs, 5, answer.Open, response)};
      if (!failure) {
        S->Url = response.FinalUrl;
        failure = Begin(response, answer);
        if (!failure) {
          first = std::move(answer);
          return true;
        }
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

  // Lays the file out from the first answer, or says why that answer cannot be used.
  TFailure Begin(const TResponse& r, TAnswer& answer) {
    if (!Identity(r)) return Refuse(u"a body coded as " + r.ContentEncoding);
    int64_t a = 0, b = 0, total = 0;
    if (r.Status == 206) {
      if (!TakeSpan(r, 0, answer, total)) return Refuse(u"a span unlike the one asked for");
      Layout(true, total, r);
      Display(total >= 0 ? u"size " + IntToText(total) + u", ranges supported"
                         : u"size unknown: one connection, a span at a time");
      return {};
    }
    if (r.Status == 416 && ParseContentRange(r.ContentRange, a, b, total) && total == 0) {
      Layout(true, 0, r);
      Display(u"size 0");
      return {};
    }
    if (r.Status == 200) {
      // WinHTTP under Wine ends a chunked body cut inside a chunk, and a body that ends with
      // the connection, as cleanly as a whole one: without a size, a whole file cannot be told
      // from the start of one.
      if (r.ContentLength < 0) return Refuse(u"neither a size nor ranges");
      Layout(false, r.ContentLength, r);
      answer.End = r.ContentLength;
      Display(u"no ranges: one connection");
      return {};
    }
    return FromStatus(r.Status);
  }

  // A 206's span, when its Content-Range starts at first and its length (if given) agrees;
  // total is -1 where the server gives none.
  static bool TakeSpan(const TResponse& r, int64_t first, TAnswer& answer, int64_t& total) {
    int64_t a = 0, b = 0;
    if (!ParseContentRange(r.ContentRange, a, b, total) || a != first) return false;
    answer.End = b + 1;
    return r.ContentLength < 0 || r.ContentLength == b + 1 - a;
  }

  void Layout(bool ranges, int64_t total, const TResponse& r) {
    std::lock_guard<std::mutex> hold(S->Lock);
    S->Ranges = ranges;
    S->Total = total;
    S->Version = {r.ETag, r.LastModified};
    S->Parts.clear();
    if (!ranges || total < 0) {
      S->Parts.push_back({0, total < 0 ? kUnknownEnd : total});
      return;
    }
    if (total == 0) {
      S->Stream->SetSize(0);
      return;
    }
    const int64_t count = std::clamp<int64_t>(total / kMinPart, 1, std::max(1, S->PartCount));
    for (int64_t i = 0; i < count; ++i)
      S->Parts.push_back({total * i / count, total * (i + 1) / count});
  }

  static std::u16string FailureText(const TFailure& f) {
    return f.Status ? u"status " + IntToText(f.Status) : u"error " + IntToText(f.Error);
  }

  void Work(int part, TAnswer* first) {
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
    if (!S->Ranges || S->Total < 0 || S->Stopped || S->Failure) return -1;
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
    S->Parts.push_back({middle, end});
    Display(u"split: " + Span(middle, end) + u" to connection " + IntToText(connection));
    return int(S->Parts.size()) - 1;
  }

  // Fetches one part to its end, an answer at a time, retrying from its last byte; false
  // when the transfer ends.
  bool Fetch(int index, int connection, TAnswer* first) {
    std::vector<char> buffer(kBufferSize);
    for (int failures = 0;;) {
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
      if (failures == 0 && ranges)
        Display(u"range " + Span(next, end) + u" on connection " + IntToText(connection));
      TAnswer own;
      TAnswer& answer = first ? *first : own;
      TFailure failure = first ? TFailure{} : Request(index, next, end, ranges, own);
      first = nullptr;
      int64_t kept = 0;
      if (!failure) failure = Read(index, answer, buffer, kept);
      // The first request asked for more than its part: the rest is not wanted here.
      answer.Open.Close();
      if (!failure) {
        // The answer's span is in; the part's rest, if any, comes on the next request.
        failures = 0;
        continue;
      }
      if (!Going()) return false;
      // Only bytes that stay are progress: without ranges a retry starts from the first byte.
      if (ranges && kept > 0) failures = 0;
      if (!Retry(index, connection, next, end, ranges, failure, ++failures)) return false;
    }
  }

  // After a failed answer: true to ask again after a pause, false when the transfer ends.
  bool Retry(int index, int connection, int64_t next, int64_t end, bool ranges,
             const TFailure& failure, int failures) {
    if (failure.Changed || failure.Error == ERROR_WRITE_FAULT || failures > S->RetryCount) {
      Display(u"range " + Span(next, end) + u" failed (" + FailureText(failure) + u")");
      Fail(failure);
      return false;
    }
    Display(u"range " + Span(next, end) + u" broke (" + FailureText(failure) + u"), retry " +
            IntToText(failures) + u" on connection " + IntToText(connection));
    if (!ranges) {
      // Without ranges only a new start from the first byte can mend it.
      std::lock_guard<std::mutex> hold(S->Lock);
      S->Received -= S->Parts[index].Next;
      S->Parts[index].Next = 0;
    }
    return Pause(failures);
  }

  // Asks for the part's rest (the whole file without ranges) and checks that the answer
  // carries its first bytes, unchanged in coding, of the version the first answer began.
  TFailure Request(int index, int64_t next, int64_t end, bool ranges, TAnswer& answer) {
    TVersion version;
    {
      std::lock_guard<std::mutex> hold(S->Lock);
      version = S->Version;
    }
    const std::u16string ifRange = ranges ? version.IfRange() : u"";
    TResponse r;
    if (DWORD error = SendGet(S->Session, S->Cancel, S->Url,
                              RequestHeaders(ranges ? Span(next, end) : u"", ifRange), S->TimeoutMs,
                              5, answer.Open, r))
      return {0, error};
    if (!Identity(r)) return Refuse(u"a body coded as " + r.ContentEncoding);
    if (!ranges) return CheckWhole(r, answer);
    // A whole answer to If-Range is the server's word that the file is another now, unless
    // the answer itself names the same version (a server that ignored the range).
    if (r.Status == 200 && !ifRange.empty() && !version.Shows(r))
      return Refuse(u"the file changed", true);
    if (version.Differs(r)) return Refuse(u"a span of another version of the file", true);
    if (r.Status == 416 && end == kUnknownEnd) return EndOfFile(index, next, r, answer);
    if (r.Status != 206) return FromStatus(r.Status);
    return CheckSpan(index, next, end, r, answer);
  }

  // The whole file again, after a broken first try: the same size as then.
  TFailure CheckWhole(const TResponse& r, TAnswer& answer) {
    if (r.Status != 200) return FromStatus(r.Status);
    if (r.ContentLength != S->Total) return Refuse(u"another size");
    answer.End = r.ContentLength;
    return {};
  }

  // Exactly the range asked for, of the file whose size the first answer gave; or, while
  // nobody has given the size, any span from the byte asked for, and the size once it comes.
  TFailure CheckSpan(int index, int64_t next, int64_t end, const TResponse& r, TAnswer& answer) {
    int64_t total = 0;
    if (!TakeSpan(r, next, answer, total)) return Refuse(u"a span unlike the one asked for");
    std::lock_guard<std::mutex> hold(S->Lock);
    const int64_t known = S->Total;
    if (end != kUnknownEnd ? answer.End != end || total != known
                           : known >= 0 && (total != known || answer.End > known))
      return Refuse(u"a span unlike the one asked for");
    if (end == kUnknownEnd && total >= 0) {
      // The size at last: the part ends there.
      S->Total = total;
      S->Parts[index].End = total;
    }
    return {};
  }

  // A file whose size nobody gave ends where the server finds nothing more to send.
  TFailure EndOfFile(int index, int64_t next, const TResponse& r, TAnswer& answer) {
    int64_t a = 0, b = 0, total = -1;
    if (!r.ContentRange.empty() &&
        (!ParseContentRange(r.ContentRange, a, b, total) || (total >= 0 && total != next)))
      return Refuse(u"a size unlike the bytes sent");
    std::lock_guard<std::mutex> hold(S->Lock);
    S->Parts[index].End = next;
    S->Total = next;
    answer.End = next;
    return {};
  }

  // Reads the answer's body into the part up to the part's end (which a split may move
  // closer) or the answer's, whichever comes first; kept counts the bytes written.
  TFailure Read(int index, TAnswer& answer, std::vector<char>& buffer, int64_t& kept) {
    // Under the lock: whether the part (or the answer's span) is in.
    auto full = [&] {
      const TPart& part = S->Parts[index];
      return part.Next >= std::min(part.End, answer.End);
    };
    {
      std::lock_guard<std::mutex> hold(S->Lock);
      if (S->Stopped || S->Failure) return {0, ERROR_WINHTTP_OPERATION_CANCELLED};
      if (full()) return {};
    }
    for (;;) {
      DWORD got = 0;
      if (DWORD error = ReadSome(answer.Open, buffer.data(), DWORD(buffer.size()), got))
        return {0, error};
      // The body ended before its span or its Content-Length: cut short, however cleanly the
      // read ended.
      if (got == 0) return {0, ERROR_WINHTTP_CONNECTION_ERROR};
      // One lock a buffer: the write and the check for the end under the same hold.
      std::lock_guard<std::mutex> hold(S->Lock);
      if (S->Stopped || S->Failure) return {0, ERROR_WINHTTP_OPERATION_CANCELLED};
      TPart& part = S->Parts[index];
      const int64_t take = std::min<int64_t>(got, std::min(part.End, answer.End) - part.Next);
      if (take > 0) {
        S->Stream->Seek(part.Next, soBeginning);
        if (S->Stream->Write(buffer.data(), int32_t(take)) != int32_t(take))
          return {0, ERROR_WRITE_FAULT};
        part.Next += take;
        S->Received += take;
        kept += take;
      }
      if (full()) return {};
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
    Stats(S);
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
  TTransfer::Stats(s);
  if (!FileStream()) {
    TTransfer::Post(s, [](TMultipartHttpDownloader* owner) {
      if (owner->OnRequestDone)
        owner->OnRequestDone(owner, ERROR_WINHTTP_INTERNAL_ERROR, u"no file stream");
    });
    return;
  }
  try {
    FImpl->Supervisor = MakeThread([s] { TTransfer(s).Run(); });
  } catch (...) {
    TTransfer::Stats(s);
    TTransfer::Post(s, [](TMultipartHttpDownloader* owner) {
      if (owner->OnRequestDone)
        owner->OnRequestDone(owner, ERROR_NOT_ENOUGH_MEMORY, u"no thread for the download");
    });
  }
}

double TMultipartHttpDownloader::PercentDone() const {
  const auto& s = *FImpl->State;
  if (s.Complete) return 100.0;
  const int64_t total = s.Total;
  return total > 0 ? double(s.Received) * 100.0 / double(total) : 0.0;
}

int64_t TMultipartHttpDownloader::TotalSize() const { return FImpl->State->Total; }
int64_t TMultipartHttpDownloader::BytesReceived() const { return FImpl->State->Received; }
