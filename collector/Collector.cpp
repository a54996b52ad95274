/*
 * Turns received bytes into hits and hits into answers, a JSON log and an in-memory list; reading
 * and writing the connections is left to what Start sets going. A request runs from ParseRequest
 * through HitOf and, for a sink, CheckHit and CheckedOf. Record numbers it, HitAnswer builds the
 * reply, SetStatus notes the outcome and Finish writes the log line, so the status must be set
 * before Finish. FLock guards the stored hits, and the log has a lock of its own. The parsing
 * helpers share no state, but ParseRequest consumes its caller's buffer and relies on a scanner
 * kept between calls.
 */
#include "collector/Collector.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "collector/CollectorHttp.h"
#include "platform/os/Exception.h"
#include "platform/os/Text.h"

namespace {

using collector_http::AddressText;
using collector_http::Answer;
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
// Less the literal's closing NUL. The GIF holds NUL bytes itself, so its length cannot be found by
// searching for one.
constexpr size_t kGifSize = sizeof kGif - 1;
// HitAnswer writes this length into its header as the literal 35; a changed picture must fail here
// rather than send a wrong Content-Length.
static_assert(kGifSize == 35);

// In lower case, as the log has always written its escapes.
std::string Hex2(unsigned char b) {
  return {char(AsciiLower(HexDigit(b >> 4))), char(AsciiLower(HexDigit(b & 15)))};
}

// Decodes one name or value, already cut at '&' and '='. "%41+b" becomes "A b", while "%4" and
// "%zz" stay as they are, because both digits must be there and be hex.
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
      // With the loop's own step this passes the '%' and both digits, so a decoded byte is not
      // decoded again: "%2541" gives "%41".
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
      out += c;
    }
  }
  out += '"';
}

std::string UtcText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(at);
  // Rounded down to midnight UTC, so that what is left for the time of day is at least zero and
  // under 24 hours.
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

// Splits a head (up to and with its empty line) into lines without their line ends.
collector_http::TRequest SplitHead(std::string_view head) {
  collector_http::TRequest r;
  bool first = true;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    // Without a line feed the rest is the last line; taking all of it off ends the loop.
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // Empty lines ahead of the request line are skipped, as THeadScanner::Find skips them; the
      // two must agree on where a head begins.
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
  // When there is no first space, npos is passed on, so the test below fails without a second
  // search.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : r.Line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted. "POST /collect HTTP/1.1" has them at 4 and 13, so the target
  // is the 8 characters from 5. Otherwise the three parts stay empty, which ParseRequest answers
  // with 400, and Line still holds the text received.
  if (sp2 != std::string::npos && r.Line.find(' ', sp2 + 1) == std::string::npos) {
    r.Method = r.Line.substr(0, sp1);
    r.Target = r.Line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.Version = r.Line.substr(sp2 + 1);
  }
  return r;
}

// Whether the header line is the named field (case-insensitive), and then its value.
bool IsField(std::string_view line, std::string_view name, std::string_view& value) {
  // The size test comes first, so that line[name.size()] exists. The colon must follow the name
  // directly, so a longer name with the same beginning does not match. On false, value is left
  // alone; on true it is a view into line and lives no longer than that.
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
    // Whole items are compared, not parts of them: "Keep-Alive, Upgrade" names keep-alive, but
    // "not-close" does not name close.
    if (SameTextAscii(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

namespace collector_http {

// Dotted text of an IPv4 address in network byte order.
std::string AddressText(uint32_t a) {
  // The first number is in the lowest byte: 0x0100007f gives 127.0.0.1.
  return std::to_string(a & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 24);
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

// Content-Length counts the body even when withBody is false, as a HEAD answer states the length
// without sending it. A null connection leaves the Connection line out.
std::string Answer(const char* statusLine, const char* type, std::string_view body,
                   const char* connection, bool withBody) {
  std::string out = std::string(statusLine) + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (connection) out += std::string("Connection: ") + connection + "\r\n";
  out += "\r\n";
  if (withBody) out += body;
  return out;
}

// Returns the offset just after the empty line, or npos until it has come. FAt remembers where the
// first unfinished line starts, so each call looks at new lines only, and a CR LF split between
// two reads is still seen whole. For "GET / HTTP/1.1" and an empty line, both with CR LF, the line
// feeds are at 15 and 17 and the result is 18. The offsets hold only while bytes are added at the
// end; once a request is erased from the front, the next one needs a fresh scanner state.
size_t THeadScanner::Find(const std::string& in) {
  if (FEnd != std::string::npos) return FEnd;
  size_t nl;
  while ((nl = in.find('\n', FAt)) != std::string::npos) {
    // The length without the line end; nl > FAt keeps the CR test from looking back into the line
    // before.
    const size_t length = nl - FAt - (nl > FAt && in[nl - 1] == '\r' ? 1 : 0);
    FAt = nl + 1;
    if (length > 0) {
      FStarted = true;
    } else if (FStarted) {
      FEnd = FAt;
      return FEnd;
    }
  }
  return std::string::npos;
}

// Called again with the same buffer and scanner as bytes arrive. More and Fail leave the buffer
// untouched, and the head is split anew on each call once its end is known; Done removes exactly
// one request, so bytes of a following one stay at the front for the next call.
TParse ParseRequest(std::string& bytes, const TCollectorLimits& limits, THeadScanner& scanner,
                    TCollector::TIncoming& in) {
  auto fail = [&](const char* statusLine, const char* reason) {
    in.FailLine = statusLine;
    in.FailReason = reason;
    return TParse::Fail;
  };
  // Reset on each call, so an earlier wish for 100 Continue does not outlast the call that found
  // it.
  in.AwaitsContinue = false;
  const size_t headEnd = scanner.Find(bytes);
  if (headEnd == std::string::npos) {
    // With the limit already filled and no end in sight, the head can only come out longer than
    // allowed. A head that ends exactly at the limit passes, here and below.
    if (bytes.size() >= limits.HeadBytes) {
      return fail("HTTP/1.1 431 Request Header Fields Too Large", "request head too large");
    }
    return TParse::More;
  }
  if (headEnd > limits.HeadBytes) {
    return fail("HTTP/1.1 431 Request Header Fields Too Large", "request head too large");
  }
  in.Request = SplitHead(std::string_view(bytes).substr(0, headEnd));
  const TRequest& request = in.Request;
  // A line that SplitHead could not divide has all three parts empty and fails here. The version
  // must be "HTTP/1." and one more character.
  if (request.Method.empty() || request.Target.empty() ||
      request.Version.compare(0, 7, "HTTP/1.") != 0 || request.Version.size() != 8) {
    return fail("HTTP/1.1 400 Bad Request", "bad request line");
  }

  // The body goes by Content-Length alone (RFC 9112, 6.3); a length given twice must agree.
  bool hasLength = false, badLength = false, expectContinue = false;
  // A connection persists by default except in HTTP/1.0; the Connection lines below can change
  // that either way.
  in.KeepAlive = request.Version != "HTTP/1.0";
  uint64_t length = 0;
  for (const std::string& line : request.Head) {
    std::string_view v;
    if (IsField(line, "Transfer-Encoding", v)) {
      return fail("HTTP/1.1 411 Length Required", "only Content-Length bodies are taken");
    }
    if (IsField(line, "Content-Length", v)) {
      uint64_t n = 0;
      // At most 18 digits, so the sum below cannot overflow 64 bits. Signs, inner spaces and an
      // empty value are no digits and make the length bad.
      bool digits = !v.empty() && v.size() <= 18;
      for (const char c : v) digits = digits && c >= '0' && c <= '9';
      for (const char c : v) n = digits ? n * 10 + uint64_t(c - '0') : 0;
      // Once bad it stays bad, whatever later lines say: 5 and 5 agree, 5 and 6 do not.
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
  if (badLength) return fail("HTTP/1.1 400 Bad Request", "bad Content-Length");
  // Checked before the length is added to headEnd or narrowed to size_t, so neither step works on
  // an arbitrary number from the client.
  if (length > limits.BodyBytes) return fail("HTTP/1.1 413 Content Too Large", "body too large");
  if (bytes.size() < headEnd + length) {
    // A client that waits for leave to send its body (curl does, for bodies over 1 KiB) gets
    // it at once instead of after its own time-out (RFC 9110, 10.1.1).
    in.AwaitsContinue = expectContinue && request.Version == "HTTP/1.1";
    return TParse::More;
  }
  in.Body = bytes.substr(headEnd, size_t(length));
  bytes.erase(0, headEnd + size_t(length));
  return TParse::Done;
}

// The request was read whole, so the connection may go on as the client asked; only the answer to
// HEAD leaves its body out.
std::string NotFoundAnswer(const TCollector::TIncoming& in) {
  return Answer("HTTP/1.1 404 Not Found", "text/plain", "not found\n", in.Connection(),
                in.Request.Method != "HEAD");
}

// For use after TParse::Fail, which sets the line and the reason. It closes the connection,
// because the failed request is still in the buffer and where the next one starts is not known.
std::string FailAnswer(const TCollector::TIncoming& in) {
  return Answer(in.FailLine, "text/plain", std::string(in.FailReason) + "\n", "close", true);
}

// Takes a verdict of CheckHit with a status other than 0, which is 415 or 400. The request itself
// was read whole, so the caller chooses whether the connection stays open.
std::string RefusalAnswer(const THitVerdict& verdict, const char* connection) {
  const std::string statusLine =
      "HTTP/1.1 " + std::to_string(verdict.Status) +
      (verdict.Status == 415 ? " Unsupported Media Type" : " Bad Request");
  return Answer(statusLine.c_str(), "text/plain", verdict.Reason + "\n", connection, true);
}

// Empties the request into the hit: the line, the header lines and the body are moved, so later
// steps must read them from the hit. Method, Target and Version stay behind.
TCollectedHit HitOf(TCollector::TIncoming& in) {
  TCollectedHit hit;
  hit.RequestLine = std::move(in.Request.Line);
  hit.HeadLines = std::move(in.Request.Head);
  // Before the body is moved away on the next line; the other way round there would be nothing
  // left to decode.
  hit.Params = DecodeFormBody(in.Body);
  hit.Body = std::move(in.Body);
  return hit;
}

TCheckedHit CheckedOf(TCollectedHit& hit, const std::string& peerAddress, bool keepHit) {
  TCheckedHit checked;
  checked.ArrivedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  checked.Peer = peerAddress;
  // A copy when the caller still needs the hit, since Finish writes body and pairs into the log
  // line; otherwise they are moved and the hit is left without them.
  if (keepHit) {
    checked.Body = hit.Body;
    checked.Params = hit.Params;
  } else {
    checked.Body = std::move(hit.Body);
    checked.Params = std::move(hit.Params);
  }
  return checked;
}
}  // namespace collector_http

// Cuts first and decodes afterwards, so an escaped separator stays inside its value: "a=x%26y&&b"
// gives a with "x&y" and b with an empty value.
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

const std::string* FirstParam(const std::vector<std::pair<std::string, std::string>>& params,
                              std::string_view name) {
  // Names are compared exactly, case included, and the first of several wins. The pointer leads
  // into params and holds only while that list is unchanged.
  for (const auto& [n, v] : params) {
    if (n == name) return &v;
  }
  return nullptr;
}

THitVerdict CheckHit(const std::vector<std::string>& headLines, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& params) {
  for (const std::string& line : headLines) {
    std::string_view type;
    // A request without a Content-Type passes; when there are several, each must be the form type.
    // Parameters such as a charset are cut off before the comparison.
    if (!IsField(line, "Content-Type", type)) continue;
    type = Trim(type.substr(0, type.find(';')));
    if (!SameTextAscii(type, "application/x-www-form-urlencoded")) {
      return {415, "not a form body"};
    }
  }
  // The raw body is checked, because decoding has already hidden these faults in the pairs: bad
  // bytes have become U+FFFD and a broken '%' was kept as text.
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(body[i]);
    if (b == 0 || b >= 0x80) return {400, "not a form body"};
    if (b == '%' && (i + 2 >= body.size() || HexDigitValue(body[i + 1]) < 0 ||
                     HexDigitValue(body[i + 2]) < 0)) {
      return {400, "broken percent escape"};
    }
  }
  const std::string* v = FirstParam(params, "v");
  if (!v || *v != "1") return {400, "not protocol version 1"};
  for (const char* name : {"tid", "cid", "t"}) {
    const std::string* p = FirstParam(params, name);
    if (!p || p->empty()) return {400, std::string("no ") + name};
  }
  return {};
}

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
    // The pairs are decoded UTF-8 and stay readable; the fields above go through AppendRaw because
    // they may hold any bytes.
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
    // Ahead of open, since libstdc++ ignores a request for no buffer once the file is open.
    FFile.rdbuf()->pubsetbuf(nullptr, 0);
    FFile.open(std::filesystem::path(Utf8ToText(path)), std::ios::binary | std::ios::app);
    if (!FFile) throw Exception(u"collector: cannot open the log file " + Utf8ToText(path));
  }
  void Write(const std::string& line) {
    // Hits may end on several threads at once; the lock keeps one line's write and flush together.
    std::lock_guard<std::mutex> lock(FLock);
    FFile.write(line.data(), std::streamsize(line.size()));
    FFile.flush();
  }

 private:
  std::mutex FLock;
  std::ofstream FFile;
};

// The destructor does not run when a constructor throws, so each failure after the socket is made
// closes it by hand. The log is opened first, when there is no socket to give back yet.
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
    // Read before SocketClose, which may replace the last error.
    const int error = SocketLastError();
    SocketClose(FListener);
    throw Exception(u"collector: cannot listen on " + Utf8ToText(AddressText(FOptions.Address)) +
                    u":" + IntToText(FOptions.Port) + u", error " + IntToText(error));
  }
  // SocketLocalAddress has filled in the real port, which matters when port 0 asked for any free
  // one.
  FPort = at.Port;
  try {
    Start();
  } catch (...) {
    SocketClose(FListener);
    throw;
  }
}

TCollector::~TCollector() {
  {
    // The flag is atomic, but setting it under the lock means that a thread testing it before a
    // wait on FChanged cannot miss the wake-up that follows.
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  // Ahead of closing the listener, which the serving threads may use until they have ended.
  Stop();
  SocketClose(FListener);
}

std::u16string TCollector::URL() const {
  // Listening on every address, it is reached on this machine through the loopback.
  const uint32_t host = FOptions.Address == 0 ? kLoopbackAddress : FOptions.Address;
  return u"http://" + Utf8ToText(AddressText(host)) + u":" + IntToText(FPort) + u"/collect";
}

// A hit is listed from its arrival on, so its Status may still be 0 here.
std::vector<TCollectedHit> TCollector::Hits() {
  std::lock_guard<std::mutex> lock(FLock);
  return FHits;
}

// Counts recorded hits, not answered ones. A negative time-out is taken as 0, a single look. With
// a sink nothing is stored, so only a count of 0 is ever reached.
bool TCollector::WaitHits(size_t count, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return FHits.size() >= count; });
}

std::string TCollector::HitAnswer(bool kept, const char* connection, int& status) const {
  // Comes before the mode: a hit that was not stored gets 503 in every mode, so the client is not
  // told it was taken.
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
  // Built here rather than by Answer, which has no place for the Cache-Control line.
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 35\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\n";
  if (connection) answer += std::string("Connection: ") + connection + "\r\n";
  answer += "\r\n";
  answer.append(kGif, kGifSize);
  return answer;
}

bool THitSink::Keep(TCheckedHit hit) {
  std::mutex lock;
  std::condition_variable signal;
  bool done = false, kept = false;
  // Called without holding the lock, because done may run on this very thread before Keep returns.
  // The wait below then finds done already true. The callback refers to this function's locals, so
  // it must come exactly once: without it the wait does not end, and a second one could come after
  // they are gone.
  Keep(std::move(hit), [&](bool k) {
    std::lock_guard<std::mutex> guard(lock);
    kept = k;
    done = true;
    // Under the lock: once it is let go, this function may return.
    signal.notify_one();
  });
  std::unique_lock<std::mutex> guard(lock);
  signal.wait(guard, [&] { return done; });
  return kept;
}

size_t TCollector::Record(TCollectedHit& hit) {
  if (FOptions.Sink) {
    // Nothing is kept here, and nobody waits for it: the clients need not take turns.
    hit.Sequence = FNextSequence++;
    hit.Time = UtcText(std::chrono::system_clock::now());
    return std::string::npos;
  }
  size_t index;
  {
    // Number and place are given under one lock, so FHits stays in sequence order. The first hit
    // gets sequence 1 and index 0.
    std::lock_guard<std::mutex> lock(FLock);
    hit.Sequence = FNextSequence++;
    hit.Time = UtcText(std::chrono::system_clock::now());
    index = FHits.size();
    // A copy, still with status 0; the caller goes on with its own hit, and SetStatus later brings
    // the two together.
    FHits.push_back(hit);
  }
  FChanged.notify_all();
  return index;
}

// Sets the caller's hit, which Finish logs, and then the stored copy. The copy is found by index,
// as a pointer would not survive the growth of FHits; npos, from Record with a sink, means there
// is none.
void TCollector::SetStatus(TCollectedHit& hit, size_t index, int status) {
  hit.Status = status;
  if (index == std::string::npos) return;
  std::lock_guard<std::mutex> lock(FLock);
  FHits[index].Status = status;
}

void TCollector::Finish(const TCollectedHit& hit) {
  // The line feed is joined on first, so that line and end go out in the same write.
  if (FLog) FLog->Write(HitJsonLine(hit) + "\n");
}
