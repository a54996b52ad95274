#include "tests/support/RangeServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/os/Text.h"
#include "tests/support/Loopback.h"

namespace {

// A connection that sends nothing for this long is closed.
constexpr int kIdleMs = 15000;

std::string StatusLine(int status) {
  const char* reason = status == 200   ? "OK"
                       : status == 206 ? "Partial Content"
                       : status == 302 ? "Found"
                       : status == 416 ? "Range Not Satisfiable"
                                       : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// The value of a header line, without regard to the name's case; empty when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // The search starts at the end of the request line, so that line is never taken for a header.
  // Serve leaves the CRLF of the last header in place, so each line has an end and the loop stops
  // when nothing follows it.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && SameTextAscii(line.substr(0, colon), name))
      return std::string(Trim(std::string_view(line).substr(colon + 1)));
    at = end;
  }
  return {};
}

// "bytes=A-B" or "bytes=A-"; false for anything else (multiple ranges included).
bool ParseRange(const std::string& value, int64_t size, int64_t& first, int64_t& last) {
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return false;
  const std::string span = value.substr(6);
  const size_t dash = span.find('-');
  // A suffix range such as "bytes=-500" is turned down here, and AnswerFile then sends the whole
  // body.
  if (dash == std::string::npos || dash == 0) return false;
  try {
    first = std::stoll(span.substr(0, dash));
    // With a size of 10, "bytes=4-" gives 4 to 9 and "bytes=4-99" is cut to 4 to 9. "bytes=12-"
    // gives 12 to 9 and still returns true, which AnswerFile turns into a 416.
    last = dash + 1 < span.size() ? std::stoll(span.substr(dash + 1)) : size - 1;
  } catch (...) {
    return false;
  }
  last = std::min(last, size - 1);
  return true;
}

// True once the client has closed the connection: its end (or reset) is all that is left to
// read. Called with FLock held, under which the serving thread does not read, so what select
// finds is still there for the peek (which then cannot block).
bool ClosedByClient(TSocket peer) {
  bool readable = false;
  if (SocketSelect(peer, &readable, nullptr, nullptr, 0) <= 0 || !readable) return false;
  char c;
  // A waiting request makes the peek return 1, so the connection counts as open and the byte stays
  // for Serve.
  return SocketRecv(peer, &c, 1, kSocketPeek) <= 0;
}

}  // namespace

TRangeServer::TRangeServer(std::string body, TServedFile served) : FServed(std::move(served)) {
  FVersions.push_back(std::move(body));
  FVersions.insert(FVersions.end(), FServed.LaterVersions.begin(), FServed.LaterVersions.end());
  FListener = ListenOnLoopback(64, FPort, "range server");
  if (FListener == kInvalidSocket) return;
  FAcceptor = std::thread([this] { Accept(); });
}

TRangeServer::~TRangeServer() {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FStop = true;
    for (TSocket peer : FPeers) SocketShutdownBoth(peer);
  }
  FStopping.notify_all();
  // Every thread checks FStop at least every 50 ms and a shut-down socket ends a send, so this
  // ends at once; should it not, the program ends with the reason rather than hang until the
  // runner kills it with nothing to show.
  {
    std::unique_lock<std::mutex> hold(FLock);
    if (!FEnded.wait_for(hold, std::chrono::seconds(30),
                         [&] { return FLive == 0 && (FAcceptorDone || !FAcceptor.joinable()); })) {
      fprintf(stderr, "range server: %d connection(s) still served 30 s after the stop\n", FLive);
      fflush(stderr);
      std::_Exit(3);
    }
  }
  if (FAcceptor.joinable()) FAcceptor.join();
  for (std::thread& t : FThreads) t.join();
  if (FListener != kInvalidSocket) SocketClose(FListener);
}

std::u16string TRangeServer::Url(const std::string& path) const {
  return u"http://127.0.0.1:" + IntToText(FPort) + AsciiToText(path);
}

void TRangeServer::AddFault(const TRangeFault& fault) {
  std::lock_guard<std::mutex> hold(FLock);
  FFaults.push_back(fault);
}

std::vector<std::string> TRangeServer::Ranges() {
  std::lock_guard<std::mutex> hold(FLock);
  return FRanges;
}

bool TRangeServer::Nap(int ms) {
  std::unique_lock<std::mutex> hold(FLock);
  // wait_for yields the predicate's value, so a stop gives true and is negated. The lock is
  // released during the wait.
  return !FStopping.wait_for(hold, std::chrono::milliseconds(ms), [&] { return FStop.load(); });
}

void TRangeServer::Accept() {
  while (!FStop) {
    bool readable = false;
    if (SocketSelect(FListener, &readable, nullptr, nullptr, 20) <= 0 || !readable) continue;
    const TSocket peer = SocketAccept(FListener);
    if (peer == kInvalidSocket) continue;
    std::unique_lock<std::mutex> hold(FLock);
    if (FStop) {
      SocketClose(peer);
      break;
    }
    ++FConnections;
    // The connections the client still holds: a thread may not have seen its peer's close yet
    // when the client, having closed one, opens the next.
    auto held = [&] {
      int n = 1;
      for (TSocket other : FPeers) n += !ClosedByClient(other);
      return n;
    };
    int now = held();
    // Wine closes a finished request's socket a moment after the call that closed it, on a
    // busy machine after the next connect: a new highest count must still stand a little later.
    for (int look = 0; look < 4 && now > FMaxConcurrent; ++look) {
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hold.lock();
      now = std::min(now, held());
    }
    FMaxConcurrent = std::max(FMaxConcurrent.load(), now);
    FPeers.push_back(peer);
    ++FLive;
    FThreads.emplace_back([this, peer] { Serve(peer); });
  }
  std::lock_guard<std::mutex> hold(FLock);
  FAcceptorDone = true;
  FEnded.notify_all();
}

void TRangeServer::Serve(TSocket peer) {
  std::string pending;
  char buf[4096];
  int idle = 0;
  while (!FStop && idle < kIdleMs) {
    const size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = pending.substr(0, end + 2);
      pending.erase(0, end + 4);
      if (!Answer(peer, head)) break;
      continue;
    }
    bool readable = false;
    if (SocketSelect(peer, &readable, nullptr, nullptr, 50) <= 0 || !readable) {
      idle += 50;
      continue;
    }
    int n;
    {
      // Not while Accept peeks at this connection (ClosedByClient).
      std::lock_guard<std::mutex> hold(FLock);
      n = SocketRecv(peer, buf, sizeof buf, 0);
    }
    if (n <= 0) break;
    idle = 0;
    pending.append(buf, size_t(n));
  }
  std::lock_guard<std::mutex> hold(FLock);
  FPeers.erase(std::find(FPeers.begin(), FPeers.end(), peer));
  SocketClose(peer);
  --FLive;
  FEnded.notify_all();
}

bool TRangeServer::SendAll(TSocket peer, const std::string& bytes) {
  return SendBody(peer, bytes.data(), int64_t(bytes.size()), 0);
}

bool TRangeServer::SendBody(TSocket peer, const char* data, int64_t size, int64_t bytesPerSecond) {
  // A limited rate goes out in slices of a twentieth of a second: 100000 bytes per second sends
  // 5000, then naps 5000 * 1000 / 100000 = 50 ms. At 10 per second the slice would be 0, so it is
  // raised to 1 byte.
  const int64_t step = bytesPerSecond > 0 ? std::max<int64_t>(1, bytesPerSecond / 20) : 65536;
  for (int64_t at = 0; at < size;) {
    if (FStop) return false;
    const int n = SocketSend(peer, data + at, int(std::min(step, size - at)));
    if (n <= 0) return false;
    at += n;
    if (bytesPerSecond > 0 && !Nap(int(n * 1000 / bytesPerSecond))) return false;
  }
  return true;
}

bool TRangeServer::Answer(TSocket peer, const std::string& head) {
  const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool isHead = method == "HEAD";
  auto tail = [&](const std::string& prefix) { return path.substr(prefix.size()); };
  if (path == "/file") return AnswerFile(peer, isHead, head);
  if (path.rfind("/status/", 0) == 0) {
    const std::string body = "status " + tail("/status/") + "\n";
    return SendAll(peer, StatusLine(std::stoi(tail("/status/"))) + "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + (isHead ? "" : body));
  }
  if (path.rfind("/redirect/", 0) == 0) {
    const int n = std::stoi(tail("/redirect/"));
    if (n <= 0) return AnswerFile(peer, isHead, "GET /file HTTP/1.1\r\n");
    return SendAll(peer, StatusLine(302) + "Location: /redirect/" + std::to_string(n - 1) +
                             "\r\nContent-Length: 0\r\n\r\n");
  }
  if (path.rfind("/delay/", 0) == 0) {
    if (!Nap(std::stoi(tail("/delay/")))) return false;
    return AnswerFile(peer, isHead, "GET /file HTTP/1.1\r\n");
  }
  return SendAll(peer, StatusLine(404) + "Content-Length: 0\r\n\r\n");
}

bool TRangeServer::SendChunked(TSocket peer, const std::string& body, int64_t limit) {
  const int64_t size = int64_t(body.size()), end = limit < 0 ? size : std::min(limit, size);
  for (int64_t at = 0; at < size; at += 65536) {
    const int64_t n = std::min<int64_t>(65536, size - at);
    char line[24];
    snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(n));
    if (!SendAll(peer, line)) return false;
    if (at + n > end) {
      SendBody(peer, body.data() + at, end - at, 0);
      return false;
    }
    if (!SendAll(peer, body.substr(size_t(at), size_t(n)) + "\r\n")) return false;
  }
  return SendAll(peer, "0\r\n\r\n");
}

bool TRangeServer::AnswerFile(TSocket peer, bool head, const std::string& request) {
  const std::string range = HeaderValue(request, "Range");
  TRangeFault fault;
  bool faulty = false;
  {
    std::lock_guard<std::mutex> hold(FLock);
    FRanges.push_back(range);
    int64_t first = 0, last = 0;
    const bool ranged = ParseRange(range, int64_t(FVersions[FVersion].size()), first, last);
    for (TRangeFault& f : FFaults) {
      const bool hits = f.Start == TRangeFault::kAnyRequest ||
                        (f.Start == TRangeFault::kNoRange && range.empty()) ||
                        (ranged && f.Start == first);
      if (hits && f.Times != 0) {
        if (f.Times > 0) --f.Times;
        fault = f;
        faulty = true;
        break;
      }
    }
    if (faulty && fault.Kind == TRangeFault::kReplace) FVersion = (FVersion + 1) % FVersions.size();
  }
  return SendFile(peer, head, request, faulty, fault);
}

bool TRangeServer::SendFile(TSocket peer, bool head, const std::string& request, bool faulty,
                            const TRangeFault& fault) {
  size_t version;
  {
    std::lock_guard<std::mutex> hold(FLock);
    version = FVersion;
  }
  // The versions are fixed from the start: a reference stays good.
  const std::string& body = FVersions[version];
  const std::string etag =
      (FServed.WeakETag ? "W/\"v" : "\"v") + std::to_string(version + 1) + "\"";
  char modified[40];
  snprintf(modified, sizeof modified, "Sat, 01 Jan 2028 00:00:%02d GMT", int(version % 60));
  auto is = [&](TRangeFault::TKind kind) { return faulty && fault.Kind == kind; };

  if (is(TRangeFault::kStatus)) {
    return SendAll(
        peer, StatusLine(fault.Status) + "Content-Length: 6\r\n\r\n" + (head ? "" : "fault\n"));
  }
  const int64_t size = int64_t(body.size());
  int64_t first = 0, last = size - 1;
  const bool ranged =
      FServed.Ranges && ParseRange(HeaderValue(request, "Range"), size, first, last);
  bool whole = !ranged || is(TRangeFault::kIgnoreRange);
  // If-Range names the version a range may come from; any other gets the whole file. A weak
  // ETag never matches there.
  const std::string ifRange = HeaderValue(request, "If-Range");
  if (FServed.HonourIfRange && !ifRange.empty() && ifRange != modified &&
      (FServed.WeakETag || ifRange != etag))
    whole = true;
  if (!whole && (first >= size || first > last)) {
    return SendAll(peer, StatusLine(416) + "Content-Range: bytes */" + std::to_string(size) +
                             "\r\nContent-Length: 0\r\n\r\n");
  }
  if (whole) {
    first = 0;
    last = size - 1;
  }
  if (!whole && is(TRangeFault::kUnknownSize)) last = std::min(last, first + fault.Bytes - 1);
  const int64_t count = last - first + 1;
  const bool gzip =
      is(TRangeFault::kGzip) ||
      (is(TRangeFault::kGzipUnlessIdentity) &&
       !SameTextAscii(HeaderValue(request, "Accept-Encoding"), std::string_view("identity")));
  // Only these two send other bytes than the span itself: a gzip member's header and trailer
  // around the span's bytes, as long as the span so that only the coding tells; or bytes that
  // are not the file's ahead of the span.
  std::string wrapped;
  if (gzip) {
    wrapped = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) +
              body.substr(size_t(first), size_t(std::max<int64_t>(0, count - 18))) +
              std::string(8, '\0');
  } else if (is(TRangeFault::kLongBody)) {
    wrapped = std::string(100, '#') + body.substr(size_t(first), size_t(count));
  }
  const bool own = gzip || is(TRangeFault::kLongBody);
  const char* data = own ? wrapped.data() : body.data() + first;
  const int64_t length = own ? int64_t(wrapped.size()) : count;

  std::string lines = whole ? StatusLine(200) : StatusLine(206);
  lines += FServed.Chunked ? "Transfer-Encoding: chunked\r\n"
                           : "Content-Length: " + std::to_string(length) + "\r\n";
  if (whole && FServed.Ranges) lines += "Accept-Ranges: bytes\r\n";
  lines += "ETag: " + etag + "\r\nLast-Modified: " + modified + "\r\n";
  if (gzip) lines += "Content-Encoding: gzip\r\n";
  if (!whole && !is(TRangeFault::kNoContentRange)) {
    int64_t a = first, b = last, total = size;
    if (is(TRangeFault::kWrongContentRange)) ++a, ++b;
    if (is(TRangeFault::kOtherSize)) total += fault.Bytes;
    lines += "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
             (is(TRangeFault::kUnknownSize) ? std::string("*") : std::to_string(total)) + "\r\n";
  }
  if (!SendAll(peer, lines + "\r\n")) return false;
  if (head) return true;
  const bool cut = is(TRangeFault::kCut) || is(TRangeFault::kStall);
  if (FServed.Chunked) {
    const bool ended = SendChunked(peer, std::string(data, size_t(length)), cut ? fault.Bytes : -1);
    if (is(TRangeFault::kStall)) Nap(fault.StallMs);
    return ended && !cut;
  }
  if (cut) {
    SendBody(peer, data, std::min(fault.Bytes, length), 0);
    if (is(TRangeFault::kStall)) Nap(fault.StallMs);
    return false;
  }
  return SendBody(peer, data, length, is(TRangeFault::kSlow) ? fault.BytesPerSecond : 0);
}
