#include "tools/tarvelo-collector/Collector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/os/Exception.h"
#include "platform/os/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every wait is cut into steps this long, so that a stop is seen within one step.
constexpr int32_t kStepMs = 20;
// Enough for a crowd of clients connecting at once; the system caps it anyway.
constexpr int kBacklog = 256;

// The collection service answers a hit with a 1 x 1 GIF of 35 bytes: one pixel of colour 0
// from a two-entry colour table.
constexpr char kGif[] =
    "GIF89a"
    "\x01\x00\x01\x00\x80\x00\x00"              // 1 x 1, a global colour table of 2 entries
    "\xff\xff\xff\x00\x00\x00"                  // the colour table
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00"  // the image: at 0,0, 1 x 1
    "\x02\x02\x44\x01\x00"                      // its LZW data: clear, pixel 0, end
    "\x3b";                                     // trailer
// sizeof counts the closing zero of the literal, which is not part of the picture. HitAnswer has
// the length 35 written out in its header text, so the assertion must hold for that header to be
// true.
constexpr size_t kGifSize = sizeof kGif - 1;
static_assert(kGifSize == 35);

// In lower case, as the log has always written its escapes.
std::string Hex2(unsigned char b) {
  return {char(AsciiLower(HexDigit(b >> 4))), char(AsciiLower(HexDigit(b & 15)))};
}

// A broken escape is kept as it came, so decoding cannot fail: "a+b%21%2" becomes "a b!%2".
// Decoded bytes are not looked at again, so %2B gives a plus sign and not a space.
std::string DecodeFormPart(std::string_view part) {
  std::string bytes;
  bytes.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < part.size() && HexDigitValue(part[i + 1]) >= 0 &&
               HexDigitValue(part[i + 2]) >= 0) {
      bytes += char(HexDigitValue(part[i + 1]) * 16 + HexDigitValue(part[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Through text and back: every byte that is not part of a valid UTF-8 sequence becomes
  // U+FFFD, so the value is valid UTF-8 whatever the client sent.
  return TextToUtf8(Utf8ToText(bytes));
}

// Bytes as a JSON string that keeps each byte: printable ASCII as it is, the rest \u00XX.
void AppendRaw(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e && c != '"' && c != '\\') {
      out += c;
    } else {
      out += "\\u00" + Hex2(b);
    }
  }
  out += '"';
}

// UTF-8 text as a JSON string; control characters (C0, DEL and C1) escaped.
void AppendText(std::string& out, std::string_view utf8) {
  out += '"';
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\u00" + Hex2(b);
    } else if (b == 0xc2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: C2 followed by the code point itself.
      out += "\\u00" + Hex2(static_cast<unsigned char>(utf8[++i]));
    } else {
      // Bytes of longer UTF-8 sequences pass through unchanged, so the input must already be valid
      // UTF-8, as DecodeFormPart makes it.
      out += c;
    }
  }
  out += '"';
}

// Dotted text of an IPv4 address in network byte order.
std::string AddressText(uint32_t a) {
  // The first number is in the lowest byte, as a little-endian machine sees network order:
  // 0x0100007F gives 127.0.0.1.
  return std::to_string(a & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 24);
}

std::string UtcText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(at);
  // The day is taken from the value already cut to milliseconds, so date and time of day come from
  // the same instant.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  char text[40];
  snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
           unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
           int(time.minutes().count()), int(time.seconds().count()),
           int(time.subseconds().count()));
  return text;
}

}  // namespace

// One connection's socket (non-blocking) and the bytes read from it but not yet used.
class TCollector::TPeer {
 public:
  TPeer(TSocket s, const std::atomic<bool>& stop, const TCollectorLimits& limits)
      : FSocket(s), FStop(stop), FLimits(limits) {}
  // An answer on its way from another thread is waited for: that thread uses the socket.
  ~TPeer() {
    std::unique_lock<std::mutex> lock(FAnswerLock);
    FAnswered.wait(lock, [&] { return !FAnswering; });
    SocketClose(FSocket);
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  // Appends what arrives next to In; false when the peer closed or failed, nothing came for
  // the idle time, the request's own deadline passed, or the collector stops.
  bool ReadMore(Clock::time_point requestDeadline = Clock::time_point::max()) {
    const auto deadline =
        std::min(Clock::now() + std::chrono::milliseconds(FLimits.IdleMs), requestDeadline);
    // The socket does not block: read first, and wait only when nothing has come yet.
    bool readable = true;
    while (!FStop && Clock::now() < deadline) {
      if (!readable) {
        if (SocketSelect(FSocket, &readable, nullptr, nullptr, kStepMs) < 0) return false;
        if (!readable) continue;
      }
      char buf[16384];
      const int n = SocketRecv(FSocket, buf, sizeof buf, 0);
      if (n > 0) {
        In.append(buf, size_t(n));
        return true;
      }
      if (n == 0 || SocketLastError() != kWsaEWOULDBLOCK) return false;
      readable = false;
    }
    return false;
  }

  // False when the bytes could not all be sent: the peer is gone, took nothing for the idle
  // time, or the collector stops.
  bool SendAll(std::string_view bytes) {
    auto deadline = Clock::now() + std::chrono::milliseconds(FLimits.IdleMs);
    while (!bytes.empty()) {
      const int n = SocketSend(FSocket, bytes.data(), int(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(size_t(n));
        deadline = Clock::now() + std::chrono::milliseconds(FLimits.IdleMs);
        continue;
      }
      if (n < 0 && SocketLastError() != kWsaEWOULDBLOCK) return false;
      bool writable = false;
      while (!writable) {
        if (FStop || Clock::now() >= deadline) return false;
        if (SocketSelect(FSocket, nullptr, &writable, nullptr, kStepMs) < 0) return false;
      }
    }
    return true;
  }

  // Before closing after an answer that ends the connection early: a socket closed with
  // unread bytes resets the connection, and the reset can overtake the answer on its way to
  // the peer. So take what the peer still sends until it closes or pauses.
  void Drain() {
    const auto end = Clock::now() + std::chrono::seconds(2);
    In.clear();
    while (!FStop && Clock::now() < end) {
      bool readable = false;
      if (SocketSelect(FSocket, &readable, nullptr, nullptr, 200) <= 0 || !readable) return;
      char buf[16384];
      const int n = SocketRecv(FSocket, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && SocketLastError() != kWsaEWOULDBLOCK)) return;
    }
  }

  // Waits up to ms; true when the peer has closed or the connection failed meanwhile. Bytes
  // it sends ahead (a pipelined request) stay unread for later.
  bool Gone(int32_t ms) {
    bool readable = false;
    if (SocketSelect(FSocket, &readable, nullptr, nullptr, ms) < 0) return true;
    if (!readable) return false;
    char byte;
    const int n = SocketRecv(FSocket, &byte, 1, kSocketPeek);
    if (n == 0 || (n < 0 && SocketLastError() != kWsaEWOULDBLOCK)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }

  // An answer that another thread sends (the store's, once the hit is committed): between
  // BeginAnswer and EndAnswer nothing else is sent, and the connection is not closed.
  void BeginAnswer() {
    std::lock_guard<std::mutex> lock(FAnswerLock);
    FAnswering = true;
  }
  // On the other thread: sends what the socket takes at once, without waiting, and returns
  // how much that was; npos when the connection failed.
  size_t SendNow(std::string_view answer) noexcept {
    if (answer.empty()) return std::string::npos;
    const int n = SocketSend(FSocket, answer.data(), int(answer.size()));
    if (n < 0) return SocketLastError() == kWsaEWOULDBLOCK ? 0 : std::string::npos;
    return size_t(n);
  }
  // Then, still on the other thread: the rest, if any, is left to FinishAnswer.
  void EndAnswer(bool failed, std::string_view rest) noexcept {
    std::lock_guard<std::mutex> lock(FAnswerLock);
    try {
      FRest.assign(rest);
    } catch (...) {
      failed = true;
    }
    FAnswerFailed = failed;
    FAnswering = false;
    // Under the lock: once it is let go, the connection may end and this object be gone.
    FAnswered.notify_one();
  }
  // Waits for the answer on its way, if any, and sends what it left; false when the
  // connection is done.
  bool FinishAnswer() {
    std::string rest;
    {
      std::unique_lock<std::mutex> lock(FAnswerLock);
      FAnswered.wait(lock, [&] { return !FAnswering; });
      if (FAnswerFailed) return false;
      rest.swap(FRest);
    }
    return rest.empty() || SendAll(rest);
  }

  std::string In;
  const TCollectorLimits& Limits() const { return FLimits; }

 private:
  TSocket FSocket;
  const std::atomic<bool>& FStop;
  const TCollectorLimits& FLimits;
  std::mutex FAnswerLock;  // guards the answer's state below
  std::condition_variable FAnswered;
  bool FAnswering = false;
  bool FAnswerFailed = false;
  std::string FRest;  // what the other thread could not send at once
};

namespace {

using TPeer = TCollector::TPeer;

// Finds the end of a request head in bytes that grow between calls, without scanning the
// same bytes twice. Empty lines before the request line are skipped, as RFC 9112 (2.2) asks.
class THeadScanner {
 public:
  // The offset just after the empty line that ends the head, or npos while it has not come.
  size_t Find(const std::string& in) {
    size_t nl;
    while ((nl = in.find('\n', FAt)) != std::string::npos) {
      const size_t length = nl - FAt - (nl > FAt && in[nl - 1] == '\r' ? 1 : 0);
      FAt = nl + 1;
      if (length > 0) {
        FStarted = true;
      } else if (FStarted) {
        return FAt;
      }
    }
    return std::string::npos;
  }

 private:
  size_t FAt = 0;
  bool FStarted = false;
};

struct TRequest {
  std::string Line;
  std::vector<std::string> Head;
  std::string Method, Target, Version;
};

// Splits a head (up to and with its empty line) into lines without their line ends.
TRequest SplitHead(std::string_view head) {
  TRequest r;
  bool first = true;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (first) continue;
      break;
    }
    if (first) {
      r.Line = std::string(line);
      first = false;
    } else {
      r.Head.emplace_back(line);
    }
  }
  // method SP request-target SP HTTP-version (RFC 9112, 3)
  const size_t sp1 = r.Line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : r.Line.find(' ', sp1 + 1);
  if (sp2 != std::string::npos && r.Line.find(' ', sp2 + 1) == std::string::npos) {
    r.Method = r.Line.substr(0, sp1);
    r.Target = r.Line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.Version = r.Line.substr(sp2 + 1);
  }
  return r;
}

// The path of a request target: the query is dropped, and so are the scheme and authority of
// the absolute form that a client speaking to a proxy sends.
std::string_view TargetPath(std::string_view target) {
  const size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// Whether the header line is the named field (case-insensitive), and then its value.
bool IsField(std::string_view line, std::string_view name, std::string_view& value) {
  // The size test comes first because it makes line[name.size()] a valid index. The colon must
  // follow the name directly, and value is left untouched when the answer is false.
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !SameTextAscii(line.substr(0, name.size()), name)) {
    return false;
  }
  value = Trim(line.substr(name.size() + 1));
  return true;
}

// Whether a comma-separated Connection value names the option.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Whole items are compared, so "closed" does not count as "close", while "Keep-Alive, Upgrade"
    // does name keep-alive.
    if (SameTextAscii(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string Answer(const char* statusLine, const char* type, std::string_view body,
                   const char* connection, bool withBody) {
  // Content-Length is the size of the body even when withBody is false, because an answer to HEAD
  // describes the body without sending it. A null connection leaves that header out.
  std::string out = std::string(statusLine) + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (connection) out += std::string("Connection: ") + connection + "\r\n";
  out += "\r\n";
  if (withBody) out += body;
  return out;
}

// Holds an answer back for delayMs, watching the connection: false when the collector stops
// or the peer goes away first.
bool Hold(TPeer& peer, int32_t delayMs, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  while (Clock::now() < deadline) {
    if (stop || peer.Gone(kStepMs)) return false;
  }
  return !stop;
}

}  // namespace

// A request as read off a connection, with whether the connection stays open after it.
struct TCollector::TIncoming {
  TRequest Request;
  std::string Body;
  bool KeepAlive = false;
  std::string Refused;  // why the request was answered with an error, if it was
};

namespace {

using TIncoming = TCollector::TIncoming;

// One request off the connection: its head and its body, checked. A request that cannot be
// taken is answered with its error here. False when the connection is done.
bool ReadRequest(TPeer& peer, TIncoming& in) {
  const TCollectorLimits& limits = peer.Limits();
  auto fail = [&](const char* statusLine, const char* text) {
    in.Refused = std::string(text, strlen(text) - 1);
    if (!peer.FinishAnswer()) return false;
    peer.SendAll(Answer(statusLine, "text/plain", text, "close", true));
    peer.Drain();
    return false;
  };
  // The request's time starts with its first byte: a kept-alive connection may wait for it.
  in.Refused.clear();
  auto deadline = Clock::time_point::max();
  auto startClock = [&] {
    if (deadline == Clock::time_point::max() && !peer.In.empty()) {
      deadline = Clock::now() + std::chrono::milliseconds(limits.RequestMs);
    }
  };
  THeadScanner scanner;
  size_t headEnd;
  while ((headEnd = scanner.Find(peer.In)) == std::string::npos) {
    if (peer.In.size() >= limits.HeadBytes) {
      return fail("HTTP/1.1 431 Request Header Fields Too Large", "request head too large\n");
    }
    startClock();
    if (!peer.ReadMore(deadline)) return false;
  }
  if (headEnd > limits.HeadBytes) {
    return fail("HTTP/1.1 431 Request Header Fields Too Large", "request head too large\n");
  }
  // The answer to the request before goes out before anything is said about this one.
  if (!peer.FinishAnswer()) return false;
  in.Request = SplitHead(std::string_view(peer.In).substr(0, headEnd));
  const TRequest& request = in.Request;
  if (request.Method.empty() || request.Target.empty() ||
      request.Version.compare(0, 7, "HTTP/1.") != 0 || request.Version.size() != 8) {
    return fail("HTTP/1.1 400 Bad Request", "bad request line\n");
  }

  // The body goes by Content-Length alone (RFC 9112, 6.3); a length given twice must agree.
  bool hasLength = false, badLength = false, expectContinue = false;
  in.KeepAlive = request.Version != "HTTP/1.0";
  uint64_t length = 0;
  for (const std::string& line : request.Head) {
    std::string_view v;
    if (IsField(line, "Transfer-Encoding", v)) {
      return fail("HTTP/1.1 411 Length Required", "only Content-Length bodies are taken\n");
    }
    if (IsField(line, "Content-Length", v)) {
      uint64_t n = 0;
      bool digits = !v.empty() && v.size() <= 18;
      for (const char c : v) digits = digits && c >= '0' && c <= '9';
      for (const char c : v) n = digits ? n * 10 + uint64_t(c - '0') : 0;
      badLength = badLength || !digits || (hasLength && n != length);
      hasLength = true;
      length = n;
    }
    if (IsField(line, "Expect", v)) expectContinue = SameTextAscii(v, "100-continue");
    if (IsField(line, "Connection", v)) {
      if (HasToken(v, "close")) in.KeepAlive = false;
      if (HasToken(v, "keep-alive")) in.KeepAlive = true;
    }
  }
  if (badLength) return fail("HTTP/1.1 400 Bad Request", "bad Content-Length\n");
  if (length > limits.BodyBytes) return fail("HTTP/1.1 413 Content Too Large", "body too large\n");
  // A client that waits for leave to send its body (curl does, for bodies over 1 KiB) gets
  // it at once instead of after its own time-out (RFC 9110, 10.1.1).
  if (expectContinue && request.Version == "HTTP/1.1" && peer.In.size() < headEnd + length &&
      !peer.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  startClock();
  while (peer.In.size() < headEnd + length) {
    if (!peer.ReadMore(deadline)) return false;
  }
  in.Body = peer.In.substr(headEnd, size_t(length));
  peer.In.erase(0, headEnd + size_t(length));
  return true;
}

}  // namespace

// The body is split first and decoded after, so an escaped & or = cannot split a value:
// "v=1&&t=a%26b&x" gives v = 1, t = a&b and x with an empty value. Only the first = of a piece
// separates; later ones belong to the value.
std::vector<std::pair<std::string, std::string>> DecodeFormBody(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    params.emplace_back(
        DecodeFormPart(piece.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : DecodeFormPart(piece.substr(eq + 1)));
  }
  return params;
}

THitVerdict CheckHit(const std::vector<std::string>& headLines, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& params) {
  for (const std::string& line : headLines) {
    std::string_view type;
    if (!IsField(line, "Content-Type", type)) continue;
    type = Trim(type.substr(0, type.find(';')));
    if (!SameTextAscii(type, "application/x-www-form-urlencoded")) {
      return {415, "not a form body"};
    }
  }
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(body[i]);
    if (b == 0 || b >= 0x80) return {400, "not a form body"};
    if (b == '%' && (i + 2 >= body.size() || HexDigitValue(body[i + 1]) < 0 ||
                     HexDigitValue(body[i + 2]) < 0)) {
      return {400, "broken percent escape"};
    }
  }
  auto value = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  };
  const std::string* v = value("v");
  if (!v || *v != "1") return {400, "not protocol version 1"};
  for (const char* name : {"tid", "cid", "t"}) {
    const std::string* p = value(name);
    if (!p || p->empty()) return {400, std::string("no ") + name};
  }
  return {};
}

// What the client sent goes out through AppendRaw, which keeps each byte, and the decoded
// parameters through AppendText, which keeps them readable. Both escape control characters, so the
// result has no line break and one hit stays one line.
std::string HitJsonLine(const TCollectedHit& hit) {
  std::string out = "{\"seq\":" + std::to_string(hit.Sequence) + ",\"time\":";
  AppendRaw(out, hit.Time);
  out += ",\"request\":";
  AppendRaw(out, hit.RequestLine);
  out += ",\"head\":[";
  for (size_t i = 0; i < hit.HeadLines.size(); ++i) {
    if (i > 0) out += ',';
    AppendRaw(out, hit.HeadLines[i]);
  }
  out += "],\"body\":";
  AppendRaw(out, hit.Body);
  out += ",\"params\":[";
  for (size_t i = 0; i < hit.Params.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendText(out, hit.Params[i].first);
    out += ',';
    AppendText(out, hit.Params[i].second);
    out += ']';
  }
  out += "],\"status\":" + std::to_string(hit.Status) + "}";
  return out;
}

// The log file, opened for appending and unbuffered, so that each line is one write.
class TCollector::TLogFile {
 public:
  explicit TLogFile(const std::string& path) {
    // The buffer is switched off before the file is opened, since some standard libraries ignore
    // the request afterwards.
    FFile.rdbuf()->pubsetbuf(nullptr, 0);
    FFile.open(std::filesystem::path(Utf8ToText(path)), std::ios::binary | std::ios::app);
    if (!FFile) throw Exception(u"collector: cannot open the log file " + Utf8ToText(path));
  }
  void Write(const std::string& line) {
    // Hits may finish on several threads; the lock keeps their lines from mixing.
    std::lock_guard<std::mutex> lock(FLock);
    FFile.write(line.data(), std::streamsize(line.size()));
    FFile.flush();
  }

 private:
  std::mutex FLock;
  std::ofstream FFile;
};

TCollector::TCollector(TCollectorOptions options) : FOptions(std::move(options)) {
  if (!FOptions.LogPath.empty()) FLog = std::make_unique<TLogFile>(FOptions.LogPath);
  FListener = SocketCreateTcp();
  if (FListener == kInvalidSocket) {
    throw Exception(u"collector: no socket, error " + IntToText(SocketLastError()));
  }
  // A restarted collector gets its fixed port back at once, not after TIME_WAIT.
  SocketSetReuseAddress(FListener);
  TSocketAddress at{FOptions.Address, FOptions.Port};
  if (SocketBind(FListener, at) != 0 || SocketListen(FListener, kBacklog) != 0 ||
      SocketLocalAddress(FListener, at) != 0 || SocketSetNonBlocking(FListener, true) != 0) {
    const int error = SocketLastError();
    SocketClose(FListener);
    throw Exception(u"collector: cannot listen on " + Utf8ToText(AddressText(FOptions.Address)) +
                    u":" + IntToText(FOptions.Port) + u", error " + IntToText(error));
  }
  FPort = at.Port;
  try {
    FListenThread = std::thread([this] { Listen(); });
  } catch (const std::system_error&) {
    SocketClose(FListener);
    throw Exception(u"collector: no thread");
  }
}

TCollector::~TCollector() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  FListenThread.join();
  { std::lock_guard<std::mutex> lock(FPool); }
  FPoolChanged.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
  for (const TSocket s : FWaiting) SocketClose(s);
  SocketClose(FListener);
}

std::u16string TCollector::URL() const {
  // Listening on every address, it is reached on this machine through the loopback.
  const uint32_t host = FOptions.Address == 0 ? kLoopbackAddress : FOptions.Address;
  return u"http://" + Utf8ToText(AddressText(host)) + u":" + IntToText(FPort) + u"/collect";
}

std::vector<TCollectedHit> TCollector::Hits() {
  std::lock_guard<std::mutex> lock(FLock);
  // Returns a copy made under the lock, so the caller can read it while new hits come in. With a
  // sink it is empty.
  return FHits;
}

// count is the total kept so far, not the number of new hits. A timeout of 0 or less only checks
// the present state, and the result is false when the time runs out first.
bool TCollector::WaitHits(size_t count, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return FHits.size() >= count; });
}

void TCollector::Listen() {
  // After an accept the next one is tried at once: clients that connect in a crowd are taken
  // one after another, and the listener waits only when none is left.
  bool more = false;
  while (!FStop) {
    if (!more) {
      if (SocketSelect(FListener, &more, nullptr, nullptr, kStepMs) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        continue;
      }
      if (!more) continue;
    }
    const TSocket peer = SocketAccept(FListener);
    if (peer == kInvalidSocket) {
      more = false;
      // Gone before we took it (would block), or out of descriptors: try again a step later
      // rather than spin on a listener that stays readable.
      if (SocketLastError() != kWsaEWOULDBLOCK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
      }
      continue;
    }
    ++FAccepted;
    if (FOptions.Mode == TCollectorMode::Close || !Dispatch(peer)) SocketClose(peer);
  }
}

bool TCollector::Dispatch(TSocket peer) {
  std::lock_guard<std::mutex> lock(FPool);
  if (FOpen >= FOptions.Limits.Connections) return false;
  if (FWaiting.size() >= FIdle) {
    // A worker counts as idle from its start, so that a crowd of connections arriving before
    // the new workers run does not start a worker each more than once.
    try {
      FWorkers.emplace_back([this] { Work(); });
      ++FIdle;
    } catch (const std::system_error&) {
      if (FIdle == 0) return false;
    }
  }
  ++FOpen;
  FWaiting.push_back(peer);
  FPoolChanged.notify_one();
  return true;
}

void TCollector::Work() {
  std::unique_lock<std::mutex> lock(FPool);
  for (;;) {
    // Counted in FIdle here (by Dispatch for the first time round).
    FPoolChanged.wait(lock, [&] { return FStop || !FWaiting.empty(); });
    if (FStop) return;
    --FIdle;
    const TSocket peer = FWaiting.front();
    FWaiting.pop_front();
    lock.unlock();
    // Out of memory on a connection ends that connection, not the process.
    try {
      Serve(peer);  // closes the socket
    } catch (const std::exception&) {
    }
    lock.lock();
    --FOpen;
    ++FIdle;
  }
}

void TCollector::Serve(TSocket socket) {
  TPeer peer(socket, FStop, FOptions.Limits);
  // Accepted sockets may or may not take the listener's mode, depending on the system.
  if (SocketSetNonBlocking(socket, true) != 0) return;
  TSocketAddress from;
  const std::string peerAddress = SocketPeerAddress(socket, from) != 0
                                      ? std::string()
                                      : AddressText(from.Address) + ":" + std::to_string(from.Port);
  TIncoming in;
  while (!FStop) {
    if (!ReadRequest(peer, in)) {
      if (FOptions.Sink && !in.Refused.empty()) FOptions.Sink->Reject(in.Refused);
      return;
    }
    // An HTTP/1.0 client keeps the connection only when it asked to, and is told so.
    const char* connection =
        !in.KeepAlive ? "close" : (in.Request.Version == "HTTP/1.0" ? "keep-alive" : nullptr);
    if (in.Request.Method != "POST" || TargetPath(in.Request.Target) != "/collect") {
      if (!peer.SendAll(Answer("HTTP/1.1 404 Not Found", "text/plain", "not found\n", connection,
                               in.Request.Method != "HEAD")) ||
          !in.KeepAlive) {
        return;
      }
      continue;
    }
    if (!TakeHit(peer, in, connection, peerAddress)) return;
  }
}

bool TCollector::TakeHit(TPeer& peer, TIncoming& in, const char* connection,
                         const std::string& peerAddress) {
  TCollectedHit hit;
  hit.RequestLine = std::move(in.Request.Line);
  hit.HeadLines = std::move(in.Request.Head);
  hit.Params = DecodeFormBody(in.Body);
  hit.Body = std::move(in.Body);
  bool kept = true;
  if (FOptions.Sink) {
    const THitVerdict verdict = CheckHit(hit.HeadLines, hit.Body, hit.Params);
    if (verdict.Status != 0) {
      FOptions.Sink->Reject(verdict.Reason);
      const std::string statusLine =
          "HTTP/1.1 " + std::to_string(verdict.Status) +
          (verdict.Status == 415 ? " Unsupported Media Type" : " Bad Request");
      return peer.SendAll(Answer(statusLine.c_str(), "text/plain", verdict.Reason + "\n",
                                 connection, true)) &&
             in.KeepAlive;
    }
    TCheckedHit checked;
    checked.ArrivedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    checked.Peer = peerAddress;
    checked.Body = hit.Body;
    checked.Params = hit.Params;
    if (FOptions.Mode == TCollectorMode::Answer && in.KeepAlive) {
      // The store's thread answers, and this one goes on to wait for the next request.
      Record(hit);
      peer.BeginAnswer();
      auto answer = [this, &peer, hit = std::move(hit), connection](bool kept) mutable noexcept {
        std::string answer;
        try {
          answer = HitAnswer(kept, connection, hit.Status);
        } catch (...) {
        }
        const size_t sent = peer.SendNow(answer);
        const bool failed = sent == std::string::npos;
        if (failed) hit.Status = 0;
        // Before the connection is let go: the collector lives as long as its connections.
        try {
          Finish(hit);
        } catch (...) {
        }
        // What the socket did not take at once is sent by the connection's thread.
        peer.EndAnswer(failed, failed ? std::string_view() : std::string_view(answer).substr(sent));
      };
      try {
        FOptions.Sink->Keep(std::move(checked), std::move(answer));
      } catch (...) {
        peer.EndAnswer(true, {});
        throw;
      }
      return true;
    }
    kept = FOptions.Sink->Keep(std::move(checked));
  }
  // Recorded first, then answered as the mode says.
  const size_t index = Record(hit);
  if (FOptions.Mode == TCollectorMode::Slow && !Hold(peer, FOptions.DelayMs, FStop)) {
    Finish(hit);
    return false;
  }
  int status;
  const std::string answer = HitAnswer(kept, connection, status);
  // Set before sending, so that a client that has the answer also sees the status.
  SetStatus(hit, index, status);
  const bool sent = peer.SendAll(answer);
  if (!sent) SetStatus(hit, index, 0);
  Finish(hit);
  return sent && in.KeepAlive;
}

std::string TCollector::HitAnswer(bool kept, const char* connection, int& status) const {
  // A hit that was not stored gets 503 in every mode, so the client is never told that a lost hit
  // arrived.
  if (!kept) {
    status = 503;
    return Answer("HTTP/1.1 503 Service Unavailable", "text/plain", "the hit was not stored\n",
                  connection, true);
  }
  if (FOptions.Mode == TCollectorMode::Refuse) {
    status = 503;
    return Answer("HTTP/1.1 503 Service Unavailable", "text/plain", "collector refuses hits\n",
                  connection, true);
  }
  status = 200;
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 35\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\n";
  if (connection) answer += std::string("Connection: ") + connection + "\r\n";
  answer += "\r\n";
  // The length is passed because the picture contains zero bytes, at which a plain string append
  // would stop.
  answer.append(kGif, kGifSize);
  return answer;
}

// Turns the callback form into a blocking call. The callback uses this function's locals by
// reference, so it has to be called exactly once: without a call the wait never ends, and a second
// call could find the locals gone.
bool THitSink::Keep(TCheckedHit hit) {
  std::mutex lock;
  std::condition_variable signal;
  bool done = false, kept = false;
  Keep(std::move(hit), [&](bool k) {
    std::lock_guard<std::mutex> guard(lock);
    kept = k;
    done = true;
    // Under the lock: once it is let go, this function may return.
    signal.notify_one();
  });
  // The lock is taken only after the other Keep returns, so a sink may call back at once on this
  // same thread; done is then already true and the wait ends immediately.
  std::unique_lock<std::mutex> guard(lock);
  signal.wait(guard, [&] { return done; });
  return kept;
}

size_t TCollector::Record(TCollectedHit& hit) {
  size_t index = std::string::npos;
  if (FOptions.Sink) {
    // Nothing is kept here, and nobody waits for it: the clients need not take turns.
    hit.Sequence = FNextSequence++;
    hit.Time = UtcText(std::chrono::system_clock::now());
    return index;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    hit.Sequence = FNextSequence++;
    hit.Time = UtcText(std::chrono::system_clock::now());
    if (!FOptions.Sink) {
      index = FHits.size();
      FHits.push_back(hit);
    }
  }
  FChanged.notify_all();
  return index;
}

void TCollector::SetStatus(TCollectedHit& hit, size_t index, int status) {
  hit.Status = status;
  // npos is what Record returns when a sink is set: there is no stored copy, and only the caller's
  // hit gets the status. Otherwise index must be the one Record gave for this hit.
  if (index == std::string::npos) return;
  std::lock_guard<std::mutex> lock(FLock);
  FHits[index].Status = status;
}

void TCollector::Finish(const TCollectedHit& hit) {
  // Call this after SetStatus, as the line contains the status. The line end is part of the same
  // write, so no other line can get in between. Without a log path FLog is null and nothing is
  // written.
  if (FLog) FLog->Write(HitJsonLine(hit) + "\n");
}
