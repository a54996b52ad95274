#include "net/http/HTTPClient.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "net/http/ContentDecoding.h"
#include "net/http/CookieMgr.h"
#include "net/transport/AnsiStringStream.h"
#include "net/transport/InternetDate.h"
#include "platform/os/DebugOutput.h"
#include "platform/os/Text.h"
#include "platform/os/Tick.h"

namespace {

// A response head longer than this is not an answer we can use.
constexpr size_t kMaxHeadLines = 1000;
// Plain bodies up to this size are sent together with the head.
constexpr int64_t kInlineBodySize = 65536;
// The body of a redirect is read and dropped up to this size; a longer one closes the
// connection instead.
constexpr int32_t kMaxDiscardedBody = 65536;

struct THeaderName {
  const char16_t* Name;
  char16_t Separator;
};
constexpr THeaderName kHeaderNames[] = {
    {u"HTTP/", u' '},
    {u"Connection", u':'},
    {u"Content-Length", u':'},
    {u"Content-Range", u':'},
    {u"Transfer-Encoding", u':'},
    {u"Date", u':'},
    {u"Content-Encoding", u':'},
    {u"Keep-Alive", u':'},
    {u"Last-Modified", u':'},
};

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

std::u16string Num(int64_t value) { return IntToText(value); }

// A response line read as a header of the given name: a plain prefix test without regard to
// case, then the text after the first separator at or after the name's end, trimmed.
struct THeaderMatch {
  bool Named = false;         // the line begins with the name
  bool HasSeparator = false;  // and holds the separator after it
  std::u16string Value;
};
THeaderMatch MatchHeader(std::u16string_view line, std::u16string_view name, char16_t separator) {
  THeaderMatch m;
  m.Named = StartsWithNoCase(line, name);
  if (!m.Named) return m;
  const size_t sep = line.find(separator, name.size());
  m.HasSeparator = sep != std::u16string_view::npos;
  if (m.HasSeparator) m.Value = std::u16string(Trim(line.substr(sep + 1)));
  return m;
}

// The first run of decimal digits in the text, when it fits 32 bits.
bool FirstNumber(std::u16string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] < u'0' || text[i] > u'9')) ++i;
  size_t end = i;
  while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
  return end > i && TryStrToInt(text.substr(i, end - i), value);
}

// The path as the request line carries it: spaces escaped, everything else as it is.
std::string RequestTarget(std::u16string_view path) {
  std::u16string target;
  for (char16_t c : path) {
    if (c == u' ') {
      target += u"%20";
    } else {
      target += c;
    }
  }
  return TextToAnsi(target);
}

}  // namespace

// Splits an http:// or https:// URL; false for any other text.
bool SplitUrl(const std::u16string& url, TUrlParts& parts) {
  const std::u16string lower = AsciiLowerCase(url);
  size_t start;
  std::u16string defaultPort;
  if (lower.rfind(u"http://", 0) == 0) {
    start = 7;
  } else if (lower.rfind(u"https://", 0) == 0) {
    start = 8;
    defaultPort = u"443";
  } else {
    return false;
  }
  size_t firstSlash = std::u16string::npos, lastSlash = std::u16string::npos;
  size_t colon = std::u16string::npos;
  bool query = false;
  for (size_t i = start; i < url.size(); ++i) {
    const char16_t c = url[i];
    if (c == u'/') {
      if (firstSlash == std::u16string::npos) firstSlash = i;
      lastSlash = i;
    } else if (c == u'?') {
      query = true;
    } else if (c == u':' && colon == std::u16string::npos && firstSlash == std::u16string::npos &&
               !query) {
      colon = i;
    }
  }
  const size_t authorityEnd = firstSlash == std::u16string::npos ? url.size() : firstSlash;
  parts.Authority = url.substr(start, authorityEnd - start);
  if (colon != std::u16string::npos) {
    parts.Host = url.substr(start, colon - start);
    parts.Port = url.substr(colon + 1, authorityEnd - colon - 1);
  } else {
    parts.Host = parts.Authority;
    parts.Port.clear();
  }
  if (parts.Port.empty()) parts.Port = defaultPort;
  parts.Path = firstSlash == std::u16string::npos ? u"/" : url.substr(firstSlash);
  parts.DocumentName =
      lastSlash == std::u16string::npos ? std::u16string() : url.substr(lastSlash + 1);
  return true;
}

THTTPClient::THTTPClient() : FTransport(std::make_unique<TFSTCPClient>()) {
  FTransport->SetPort(u"80");
  FTransport->OnError = [](TObject*, int32_t) {};
}

THTTPClient::~THTTPClient() {
  FCancelled = true;
  FTransport->Disconnect();
}

bool THTTPClient::Post(const std::u16string& url, const std::u16string& data,
                       std::string& response) {
  if (!Request(url, data, 0, false, 0, 0, false)) return false;
  response.clear();
  ReadBodyText(response);
  if (!FBodyComplete) return false;
  FState = hsDone;
  return true;
}

bool THTTPClient::Request(const std::u16string& url, const std::u16string& data,
                          TDateTime ifModifiedSince, bool useRange, int32_t rangeStart,
                          int32_t rangeLength, bool headOnly) {
  if (data.empty()) {
    return RequestItems(url, {}, ifModifiedSince, useRange, rangeStart, rangeLength, headOnly);
  }
  TAnsiStringStream stream(TextToAnsi(data));
  std::vector<TMultiPartFormData> items(1);
  items[0].Stream = &stream;
  return RequestItems(url, items, ifModifiedSince, useRange, rangeStart, rangeLength, headOnly);
}

bool THTTPClient::RequestItems(const std::u16string& url,
                               const std::vector<TMultiPartFormData>& items,
                               TDateTime ifModifiedSince, bool useRange, int32_t rangeStart,
                               int32_t rangeLength, bool headOnly) {
  std::u16string authority, path;
  bool open;
  TUrlParts parts;
  if (SplitUrl(url, parts)) {
    if (AutoReferer && Referer.empty()) {
      const size_t slash = url.rfind(u'/');
      Referer = slash == std::u16string::npos ? url : url.substr(0, slash);
    }
    if (parts.Host.empty()) parts.Host = FTransport->Host();
    if (parts.Authority.empty()) {
      parts.Authority =
          parts.Port.empty() || parts.Port == u"80" ? parts.Host : parts.Host + u":" + parts.Port;
    }
    if (parts.Port.empty()) parts.Port = u"80";
    FDocumentName = parts.DocumentName;
    authority = parts.Authority;
    path = parts.Path;
    // TLS exactly when the URL asks for it: a connection of the other kind is not reused.
    const bool https = StartsWithNoCase(url, u"https://");
    if (https != FTransport->UseSSL()) {
      FTransport->Disconnect();
      FTransport->SetUseSSL(https);
    }
    open = OpenConnection(parts.Host, parts.Port);
  } else {
    if (url.empty()) return false;
    path = url[0] == u'/' ? url : u"/" + url;
    // The server must hear the port too when it is not the scheme's own.
    const TSocketPort& port = FTransport->Port();
    const bool defaultPort = port.empty() || port == (FTransport->UseSSL() ? u"443" : u"80");
    authority = defaultPort ? FTransport->Host() : FTransport->Host() + u":" + port;
    open = OpenConnection(FTransport->Host(), port);
  }
  if (!open) return false;
  return Transact(authority, path, items, ifModifiedSince, useRange, rangeStart, rangeLength,
                  headOnly);
}

void THTTPClient::ResetResponse() {
  FHeaders.clear();
  FContentLength = 0;
  FStatusCode = 0;
  FCancelled = false;
}

bool THTTPClient::OpenConnection(const TSocketHost& host, const TSocketPort& port) {
  FState = hsBusy;
  FTransport->SetHost(host);
  FTransport->SetPort(port);
  if (FTransport->Connected()) {
    const double idle = std::round((Now() - FTransport->LastActivity()) * 86400.0);
    if (idle >= double(KeepAliveTimeout())) FTransport->Disconnect();
  }
  FReused = FTransport->Connected();
  ResetResponse();
  return FTransport->Connect();
}

bool THTTPClient::FollowRedirect(const std::vector<TMultiPartFormData>& items,
                                 TDateTime ifModifiedSince, bool useRange, int32_t rangeStart,
                                 int32_t rangeLength) {
  std::u16string location;
  for (const std::u16string& line : FHeaders) {
    const THeaderMatch m = MatchHeader(line, u"Location", u':');
    if (!m.Named) continue;
    location = m.Value;
    break;
  }
  const std::u16string url = AnsiToText(TextToAnsi(location));
  DebugOutput(u"Http Redirect to: " + url);
  // Each redirect runs a whole request inside this one: a loop must end somewhere.
  if (FRedirects >= kMaxRedirects) return false;
  DiscardBody();
  ++FRedirects;
  // Never HEAD again: the method of a redirected HEAD is GET (or POST with items).
  const bool ok =
      RequestItems(url, items, ifModifiedSince, useRange, rangeStart, rangeLength, false);
  --FRedirects;
  return ok;
}

bool THTTPClient::Transact(const std::u16string& authority, const std::u16string& path,
                           const std::vector<TMultiPartFormData>& items, TDateTime ifModifiedSince,
                           bool useRange, int32_t rangeStart, int32_t rangeLength, bool headOnly) {
  FState = hsBusy;
  const std::string target = RequestTarget(path);
  bool ok = false;
  for (int repeats = 0;; ++repeats) {
    ResetResponse();
    const std::string head = ComposeHead(authority, target, items, ifModifiedSince, useRange,
                                         rangeStart, rangeLength, headOnly);
    FHeadRequest = headOnly;
    if (!SendAndRead(authority, target, head, items)) break;
    if (!FHeaders.empty()) DebugOutput(FHeaders.front());
    FStatusCode = HeaderNumber(hkStatus, 0);
    if (FStatusCode == 200 || FStatusCode == 206) {
      HandOverCookies(authority);
      ok = true;
    } else if (FStatusCode == 302) {
      ok = FollowRedirect(items, ifModifiedSince, useRange, rangeStart, rangeLength);
    } else if (FStatusCode == 304) {
      if (ifModifiedSince != 0) {
        ok = true;
      } else {
        HandOverCookies(authority);
        if (repeats < kMaxNotModifiedRepeats) continue;
      }
    }
    break;
  }
  if (ok) {
    FContentLength = HeaderNumber(hkContentLength, 0);
  } else {
    // An answer we do not take leaves its body unread, and one that broke off leaves the
    // stream somewhere inside it: either way the connection cannot be used again.
    Abort();
  }
  return ok;
}

void THTTPClient::DiscardBody() {
  if (!KeepsConnection()) {
    Abort();
    return;
  }
  const int32_t length = HeaderNumber(hkContentLength, -1);
  const bool chunked = SameTextAscii(HeaderField(hkTransferEncoding), u"chunked");
  if (FHeadRequest || (!chunked && length == 0)) return;
  if (chunked || length < 0 || length > kMaxDiscardedBody) {
    Abort();
    return;
  }
  THTTPProgressEvent progress;
  std::swap(progress, OnProgress);  // not the caller's body
  FContentLength = length;
  TMemoryStream sink;
  std::vector<char> buffer(size_t(std::max<int32_t>(BufferSize, 1)));
  bool complete;
  ReadPlainBody(sink, buffer.data(), complete);
  std::swap(progress, OnProgress);
  FContentLength = 0;
  FPosition = 0;
  if (!complete) Abort();
}

std::string THTTPClient::ComposeHead(const std::u16string& authority, const std::string& target,
                                     const std::vector<TMultiPartFormData>& items,
                                     TDateTime ifModifiedSince, bool useRange, int32_t rangeStart,
                                     int32_t rangeLength, bool headOnly) {
  const std::u16string target16 = AnsiToText(target);
  std::u16string h;
  h += headOnly ? u"HEAD" : items.empty() ? u"GET" : u"POST";
  h += u" " + target16 + u" HTTP/1." + Num(MinorVersion) + u"\r\n";
  h += u"Host: " + authority + u"\r\n";
  h += u"Accept: " + Accept + u"\r\n";
  h += u"Pragma: no-cache\r\n";
  h += u"Cache-Control: no-cache\r\n";
  if (useRange && rangeStart > 0) {
    h += u"Range: bytes=" + Num(rangeStart) + u"-";
    if (rangeLength >= 1) h += Num(int64_t(rangeStart) + rangeLength);
    h += u"\r\n";
  }
  if (!Referer.empty()) h += u"Referer: " + Referer + u"\r\n";
  if (!UserAgent.empty()) h += u"User-Agent: " + UserAgent + u"\r\n";
  const std::u16string cookies =
      CookieManager().GetCookies(authority, target16, FTransport->UseSSL());
  if (!TextToAnsi(cookies).empty()) h += u"Cookie: " + cookies + u"\r\n";
  h += KeepAlive ? u"Connection: Keep-Alive\r\n" : u"Connection: close\r\n";
  // A range of a compressed answer cannot be decoded on its own: ranges ask for the bytes as
  // they are.
  if (AcceptEncoding) {
    h += useRange && rangeStart > 0 ? u"Accept-Encoding: identity\r\n"
                                    : u"Accept-Encoding: gzip,deflate\r\n";
  }
  if (ifModifiedSince != 0) h += u"If-Modified-Since:" + LocalToHttpDate(ifModifiedSince) + u"\r\n";
  if (items.empty()) {
    h += u"\r\n";
  } else if (items.size() > 1 || !items[0].FieldName.empty()) {
    h += u"Content-Type:multipart/form-data; boundary=" + AsciiToText(kMultipartBoundary) + u"\r\n";
  } else {
    TStream* stream = items[0].Stream;
    const int64_t remaining = stream ? stream->Size() - stream->Position() : 0;
    if (dynamic_cast<TAnsiStringStream*>(stream)) {
      h += ContentType.empty()
               ? u"Content-Type:application/x-www-form-urlencoded; charset=UTF-8\r\n"
               : u"Content-Type:" + ContentType + u"\r\n";
    } else {
      h += u"Content-Type:application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n";
    }
    h += u"Content-Length: " + Num(remaining) + u"\r\n\r\n";
  }
  return TextToAnsi(h);
}

bool THTTPClient::SendAndRead(const std::u16string& authority, const std::string& target,
                              const std::string& head,
                              const std::vector<TMultiPartFormData>& items) {
  const bool plainBody = items.size() == 1 && items[0].FieldName.empty();
  TStream* plain = plainBody ? items[0].Stream : nullptr;
  // A resend must carry the body the head announced, so it starts where the first did.
  const int64_t plainStart = plain ? plain->Position() : 0;
  // A small body goes out in the same write as the head: as a second small write it would
  // wait for the server's delayed acknowledgement of the first.
  const bool inlineBody = plain && plain->Size() - plainStart <= kInlineBodySize;
  for (;;) {
    DebugOutput(u"Http Request Host: " + authority + u", URL: " + AnsiToText(target));
    const int64_t bytesBefore = FTransport->BytesIn();
    std::string wire = head;
    if (inlineBody) {
      plain->SetPosition(plainStart);
      std::string body(size_t(plain->Size() - plainStart), '\0');
      body.resize(size_t(std::max(plain->Read(body.data(), int32_t(body.size())), 0)));
      wire += body;
    }
    bool ok = FTransport->SendAll(wire.data(), int32_t(wire.size()));
    if (ok && !items.empty() && !inlineBody) {
      if (plainBody) {
        if (plain) {
          plain->SetPosition(plainStart);
          ok = FTransport->SendStream(plain) >= 0;
        }
      } else {
        ok = WriteMultipartBody(*FTransport, items, BufferSize, FPosition, FContentLength,
                                OnProgress, this);
      }
    }
    if (ok) {
      ok = ReadResponseHead();
    } else {
      FState = hsSendFailed;
    }
    // The server may have closed the idle connection: once more on a new one, but only when
    // the request surely never reached it. After a time-out, or once any byte of an answer
    // came, it may have acted on it already.
    const bool unheard =
        FState == hsSendFailed || (FTransport->Ended() && FTransport->BytesIn() == bytesBefore);
    if (!ok && FReused && !FCancelled && unheard) {
      FReused = false;
      Abort();
      FTransport->Connect();
      if (FTransport->Connected()) {
        FState = hsBusy;
        ResetResponse();
        continue;
      }
    }
    return ok;
  }
}

bool THTTPClient::WaitForData() {
  if (FTransport->WaitForData(Timeout)) return true;
  if (FTransport->Connected()) FState = hsTimedOut;
  return false;
}

bool THTTPClient::ReadResponseHead() {
  FContentLength = 0;
  FStatusCode = 0;
  FHeaders.clear();
  std::string line;
  for (;;) {
    if (!ReadLine(line)) return false;
    if (line.empty()) return true;
    if (FHeaders.size() >= kMaxHeadLines) return false;
    FHeaders.emplace_back(Trim(AnsiToText(line)));
  }
}

std::u16string THTTPClient::HeaderField(int kind) {
  if (kind < 0 || kind > hkLastModified) return {};
  if (kind == hkStatus && FStatusCode != 0) return Num(FStatusCode);
  if (kind == hkContentLength && FContentLength != 0) return Num(FContentLength);
  const THeaderName& header = kHeaderNames[kind];
  const std::u16string_view name = header.Name;
  for (const std::u16string& line : FHeaders) {
    const THeaderMatch m = MatchHeader(line, name, header.Separator);
    if (m.Named) return m.Value;
  }
  return {};
}

int32_t THTTPClient::HeaderNumber(int kind, int32_t fallback) {
  int32_t value;
  return FirstNumber(HeaderField(kind), value) ? value : fallback;
}

void THTTPClient::HandOverCookies(const std::u16string& authority) {
  for (const std::u16string& line : FHeaders) {
    const THeaderMatch m = MatchHeader(line, u"Set-Cookie", u':');
    if (m.HasSeparator) CookieManager().SetCookie(authority, m.Value);
  }
}

bool THTTPClient::KeepsConnection() {
  return SameTextAscii(HeaderField(hkConnection), u"Keep-Alive");
}

int32_t THTTPClient::KeepAliveTimeout() {
  const std::u16string value = HeaderField(hkKeepAlive);
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == u',' || value[i] == u' ')) ++i;
    size_t end = i;
    while (end < value.size() && value[end] != u',' && value[end] != u' ') ++end;
    const std::u16string_view item = std::u16string_view(value).substr(i, end - i);
    const size_t eq = item.find(u'=');
    if (eq != std::u16string_view::npos && SameTextAscii(item.substr(0, eq), u"timeout")) {
      int32_t seconds;
      return TryStrToInt(item.substr(eq + 1), seconds) ? seconds : 0;
    }
    i = end;
  }
  return 0;
}

void THTTPClient::Abort() {
  FCancelled = true;
  FState = hsAborted;
  FTransport->Disconnect();
}

void THTTPClient::Progress() {
  if (OnProgress && FPosition <= FContentLength) OnProgress(this, FPosition, FContentLength);
}

int32_t THTTPClient::ReadBodyText(std::string& text) {
  TAnsiStringStream stream;
  const int32_t n = ReadBody(stream);
  text = stream.DataString();
  return n;
}

int32_t THTTPClient::ReadBody(TStream& stream) {
  FPosition = 0;
  FBodyComplete = false;
  if (FStatusCode == 304) {
    if (OnProgress) OnProgress(this, 100, 100);
    FBodyComplete = true;
    return 0;
  }
  // An answer to HEAD has no body, whatever its Content-Length says.
  if (FHeadRequest) {
    FBodyComplete = true;
    if (!KeepsConnection()) Abort();
    return 0;
  }
  std::vector<char> buffer(size_t(std::max<int32_t>(BufferSize, 1)));
  const std::u16string encoding = HeaderField(hkContentEncoding);
  const int coding = SameTextAscii(encoding, u"deflate") ? 1
                     : SameTextAscii(encoding, u"gzip")  ? 2
                                                         : 0;
  TMemoryStream raw;
  TStream& destination = coding != 0 ? static_cast<TStream&>(raw) : stream;
  // A compressed body is held whole in memory before it is decoded: past the cap it is cut.
  FBodyLimit = coding != 0 ? kMaxDecodedSize : -1;
  bool complete = false;
  const int32_t n = SameTextAscii(HeaderField(hkTransferEncoding), u"chunked")
                        ? ReadChunkedBody(destination, buffer.data(), complete)
                        : ReadPlainBody(destination, buffer.data(), complete);
  // An empty body has nothing to decode; any other must decode to its end.
  if (coding != 0 && raw.Size() > 0) {
    raw.SetPosition(0);
    const bool decoded = coding == 1 ? DeflateDecode(raw, stream) : GzipDecode(raw, stream);
    complete = complete && decoded;
  }
  FBodyComplete = complete;
  // What is left of a body read only in part would be taken for the next answer.
  if (!complete || !KeepsConnection()) Abort();
  return n;
}

int32_t THTTPClient::ReadPlainBody(TStream& destination, char* buffer, bool& complete) {
  int32_t sum = 0;
  const bool hasLength = !HeaderField(hkContentLength).empty();
  // "Content-Length: 0" is a length too: nothing to wait for.
  if (FContentLength == 0 && hasLength) {
    complete = true;
    return 0;
  }
  bool capped = false;
  while (WaitForData()) {
    // Never past the announced length: what follows is not this body's.
    const int32_t want =
        FContentLength > 0 ? std::min(BufferSize, FContentLength - sum) : BufferSize;
    const int32_t n = FTransport->ReceiveBuf(buffer, want);
    if (n <= 0) break;
    destination.Write(buffer, n);
    FPosition += n;
    Progress();
    sum += n;
    if (FContentLength > 0 && sum >= FContentLength) break;
    if (FBodyLimit >= 0 && destination.Size() >= FBodyLimit) {
      capped = true;
      break;
    }
  }
  // Without a length only the server's close ends the body.
  complete = FContentLength > 0 ? sum == FContentLength
                                : !hasLength && !capped && FTransport->ClosedByPeer();
  return sum;
}

int32_t THTTPClient::ReadChunkedBody(TStream& destination, char* buffer, bool& complete) {
  int32_t total = 0;
  complete = false;
  for (;;) {
    int32_t size;
    if (!ReadChunkSize(size)) break;
    if (size > 0)
      FContentLength = int32_t(std::min<int64_t>(int64_t(FContentLength) + size, INT32_MAX));
    if (!ReadChunkData(destination, buffer, size)) break;
    total = int32_t(std::min<int64_t>(int64_t(total) + size, INT32_MAX));
    if (size == 0) {
      complete = true;
      break;
    }
  }
  return total;
}

namespace {

// A chunk-size line (RFC 9112, 7.1): hexadecimal digits, then an extension after ";" (or
// anything after a space) that is not looked at.
bool ParseChunkSize(std::string_view line, int32_t& size) {
  const size_t cut = line.find(';') != std::string_view::npos ? line.find(';') : line.find(' ');
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  if (line.empty() || line.size() > 8) return false;
  uint32_t value = 0;
  for (char c : line) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = value * 16 + uint32_t(digit);
  }
  // Sizes are counted in 32 bits, signed.
  if (value > uint32_t(INT32_MAX)) return false;
  size = int32_t(value);
  return true;
}

// Empty lines before a size line are a late end of the chunk before; a few are let pass.
constexpr int kMaxEmptyLinesBeforeSize = 4;

}  // namespace

bool THTTPClient::ReadLine(std::string& line) {
  if (!WaitForData()) return false;
  if (FTransport->ReceiveLn(line, Timeout, "\r\n")) return true;
  if (FTransport->Connected()) FState = hsTimedOut;
  return false;
}

bool THTTPClient::ReadChunkSize(int32_t& size) {
  std::string line;
  for (int empty = 0; empty <= kMaxEmptyLinesBeforeSize; ++empty) {
    if (!ReadLine(line)) return false;
    const size_t start = line.find_first_not_of("\r\n");
    if (start != std::string::npos)
      return ParseChunkSize(std::string_view(line).substr(start), size);
  }
  return false;
}

bool THTTPClient::ReadChunkData(TStream& destination, char* buffer, int32_t size) {
  int32_t got = 0;
  if (size > 0) {
    while (got < size && WaitForData()) {
      const int32_t want = std::min(BufferSize, size - got);
      const int32_t n = FTransport->ReceiveBuf(buffer, want);
      if (n <= 0) break;
      got += n;
      destination.Write(buffer, n);
      FPosition += n;
      Progress();
      if (FBodyLimit >= 0 && destination.Size() >= FBodyLimit) break;
    }
  }
  if (got != size) return false;
  std::string line;
  if (size > 0) {
    // The chunk's data ends with CR LF; anything else means the sizes do not describe what
    // came.
    return ReadLine(line) && line.empty();
  }
  // After the last chunk: trailer fields, up to the empty line that ends the body.
  for (size_t fields = 0; fields <= kMaxHeadLines; ++fields) {
    if (!ReadLine(line)) return false;
    if (line.empty()) return true;
  }
  return false;
}
