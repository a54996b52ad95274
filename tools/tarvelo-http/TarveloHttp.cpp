// tarvelo-http: requests every URL in order on one THTTPClient, so keep-alive and cookies
// carry over, and prints one result line per request to standard error.
#include "tools/tarvelo-http/TarveloHttp.h"

#include <stdio.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "net/http/HTTPClient.h"
#include "net/transport/AnsiStringStream.h"
#include "net/transport/FSSockets.h"
#include "net/transport/InternetDate.h"
#include "platform/os/FileStream.h"
#include "platform/os/Socket.h"
#include "platform/os/Text.h"

namespace {

const char kUsage[] =
    "usage: tarvelo-http [options] URL [URL ...]\n"
    "  --data TEXT          form body for the request (empty: no body)\n"
    "  --field NAME=VALUE   a multipart item from text (repeatable)\n"
    "  --file NAME=PATH     a multipart item with a FileName, from a file (repeatable)\n"
    "  --head               HeadOnly\n"
    "  --range START:LEN    UseRange with RangeStart and RangeLength\n"
    "  --if-modified-since \"HTTP-date\"\n"
    "  --proxy URL          http://[user:pass@]host:port or socks5://[user:pass@]host:port\n"
    "                       (user and password may be percent-encoded)\n"
    "  --timeout MS         the client's Timeout\n"
    "  --include            print the response header list to standard error\n"
    "  -o FILE              write the decoded bodies to FILE instead of standard output\n"
    "After each request one line goes to standard error:\n"
    "  result=<true|false> state=<0-4> status=<code> content-length=<n> received=<n>\n"
    "where result is true only when the whole answer arrived, its body included.\n"
    "Exit code: 0 when every request returned true, 1 otherwise, 2 for bad arguments.\n";

void Err(const std::string& text) { fputs(text.c_str(), stderr); }

int Usage(const std::string& why) {
  Err("tarvelo-http: " + why + "\n" + kUsage);
  return 2;
}

// Standard output as a stream that only takes bytes.
class TStdoutStream : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    const size_t n = count > 0 ? fwrite(buffer, 1, size_t(count), stdout) : 0;
    FWritten += int64_t(n);
    return int32_t(n);
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }
  void SetSize(int64_t) override {}

 private:
  int64_t FWritten = 0;
};

// Takes bytes and keeps none: the body of a GET that a redirected HEAD became.
class TDiscardStream : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    FWritten += std::max(count, 0);
    return std::max(count, 0);
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }
  void SetSize(int64_t) override {}

 private:
  int64_t FWritten = 0;
};

struct TItemArg {
  std::u16string Name;
  std::u16string Value;  // the text of a --field, the path of a --file
  bool IsFile = false;
};

struct TOptions {
  std::u16string Data;
  std::vector<TItemArg> Items;
  bool Head = false;
  bool UseRange = false;
  int32_t RangeStart = 0;
  int32_t RangeLength = 0;
  TDateTime IfModifiedSince = 0;
  std::optional<TFSProxyInfo> Proxy;
  std::optional<int32_t> Timeout;
  bool Include = false;
  std::u16string Output;
  std::vector<std::u16string> Urls;
};

bool ParseInt(std::u16string_view text, int32_t& value) {
  if (text.empty() || text.front() == u' ') return false;
  return TryStrToInt(text, value);
}

// %XX escapes in user names and passwords, so that ':' and '@' can be given.
bool PercentDecode(std::u16string_view text, std::u16string& out) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      bytes += TextToUtf8(text.substr(i, 1));
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigitValue(text[i + 1]);
    const int lo = HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    bytes += char(hi * 16 + lo);
    i += 2;
  }
  out = Utf8ToText(bytes);
  return true;
}

// http://[user:pass@]host:port or socks5://[user:pass@]host:port, a trailing "/" allowed.
bool ParseProxy(const std::u16string& url, TFSProxyInfo& info) {
  const std::u16string lower = AsciiLowerCase(url);
  std::u16string rest;
  if (lower.rfind(u"http://", 0) == 0) {
    info.ProxyType = ptHttp;
    rest = url.substr(7);
  } else if (lower.rfind(u"socks5://", 0) == 0) {
    info.ProxyType = ptSocks5;
    rest = url.substr(9);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == u'/') rest.pop_back();
  const size_t at = rest.rfind(u'@');
  if (at != std::u16string::npos) {
    const std::u16string userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userInfo.find(u':');
    if (!PercentDecode(userInfo.substr(0, colon), info.UserName)) return false;
    if (colon != std::u16string::npos &&
        !PercentDecode(userInfo.substr(colon + 1), info.Password)) {
      return false;
    }
    if (info.UserName.empty()) return false;
  }
  const size_t colon = rest.rfind(u':');
  if (colon == std::u16string::npos || colon == 0) return false;
  info.Host = rest.substr(0, colon);
  info.Port = rest.substr(colon + 1);
  int32_t port = 0;
  return info.Host.find_first_of(u"/@") == std::u16string::npos && ParseInt(info.Port, port) &&
         port > 0 && port < 65536;
}

bool SplitNameValue(const std::u16string& text, TItemArg& item) {
  const size_t eq = text.find(u'=');
  if (eq == std::u16string::npos || eq == 0) return false;
  item.Name = text.substr(0, eq);
  item.Value = text.substr(eq + 1);
  return true;
}

// Returns 0 when the options are good, else the exit code (after the usage message).
int ParseArgs(const std::vector<std::u16string>& args, TOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    const std::string name = TextToUtf8(a);
    auto value = [&](std::u16string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::u16string v;
    if (a == u"--head") {
      o.Head = true;
    } else if (a == u"--include") {
      o.Include = true;
    } else if (a.rfind(u"-", 0) == 0 && a.size() > 1) {
      if (a != u"--data" && a != u"--field" && a != u"--file" && a != u"--range" &&
          a != u"--if-modified-since" && a != u"--proxy" && a != u"--timeout" && a != u"-o") {
        return Usage("unknown option " + name);
      }
      if (!value(v)) return Usage(name + " needs a value");
      if (a == u"--data") {
        o.Data = v;
      } else if (a == u"--field" || a == u"--file") {
        TItemArg item;
        item.IsFile = a == u"--file";
        if (!SplitNameValue(v, item)) return Usage(name + " takes NAME=VALUE");
        o.Items.push_back(item);
      } else if (a == u"--range") {
        const size_t colon = v.find(u':');
        if (colon == std::u16string::npos || !ParseInt(v.substr(0, colon), o.RangeStart) ||
            !ParseInt(v.substr(colon + 1), o.RangeLength) || o.RangeStart < 0 ||
            o.RangeLength < 0) {
          return Usage("--range takes START:LEN, two numbers of 0 or more");
        }
        o.UseRange = true;
      } else if (a == u"--if-modified-since") {
        // ParseInternetDate tells an unreadable date (0) from a readable one.
        std::u16string probe = v;
        if (ParseInternetDate(probe) == 0) return Usage("--if-modified-since: not an HTTP date");
        o.IfModifiedSince = HttpDateToLocal(v);
      } else if (a == u"--proxy") {
        TFSProxyInfo info;
        // The value is not repeated: it may hold a password.
        if (!ParseProxy(v, info)) return Usage("--proxy: not http:// or socks5:// host:port");
        o.Proxy = info;
      } else if (a == u"--timeout") {
        int32_t ms = 0;
        if (!ParseInt(v, ms) || ms < 0) return Usage("--timeout takes milliseconds");
        o.Timeout = ms;
      } else {
        if (v.empty()) return Usage("-o needs a file name");
        o.Output = v;
      }
    } else {
      o.Urls.push_back(a);
    }
  }
  if (o.Urls.empty()) return Usage("no URL");
  if (!o.Data.empty() && !o.Items.empty()) {
    return Usage("--data cannot go with --field or --file");
  }
  return 0;
}

std::u16string BaseName(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

struct TRequestResult {
  bool Result = false;
  int32_t Received = 0;
};

// The item streams live as long as the requests; files are opened once and rewound by the
// multipart writer, text items are made anew for each request.
class TBody {
 public:
  // Raises EStreamError when a file cannot be opened.
  explicit TBody(const TOptions& o) : FOptions(o) {
    for (const TItemArg& a : o.Items) {
      if (a.IsFile) FFiles.push_back(std::make_unique<TFileStream>(a.Value, TFileMode::OpenRead));
    }
  }
  std::vector<TMultiPartFormData> Items() {
    FTexts.clear();
    std::vector<TMultiPartFormData> items;
    if (!FOptions.Data.empty()) {
      FTexts.push_back(std::make_unique<TAnsiStringStream>(TextToAnsi(FOptions.Data)));
      items.push_back({u"", u"", FTexts.back().get()});
    }
    size_t file = 0;
    for (const TItemArg& a : FOptions.Items) {
      if (a.IsFile) {
        items.push_back({a.Name, BaseName(a.Value), FFiles[file++].get()});
      } else {
        FTexts.push_back(std::make_unique<TAnsiStringStream>(TextToAnsi(a.Value)));
        items.push_back({a.Name, u"", FTexts.back().get()});
      }
    }
    return items;
  }

 private:
  const TOptions& FOptions;
  std::vector<std::unique_ptr<TFileStream>> FFiles;
  std::vector<std::unique_ptr<TAnsiStringStream>> FTexts;
};

TRequestResult RunOne(THTTPClient& client, const TOptions& o, TBody& body,
                      const std::u16string& url, TStream& out) {
  TRequestResult r;
  const bool plainPost = o.Items.empty() && !o.Head && !o.UseRange && o.IfModifiedSince == 0;
  if (plainPost) {
    // Post leaves the response untouched when no body was read; a body equal to this marker
    // is not to be expected.
    static const std::string kUnread = "\x01tarvelo-http: no body read\x02";
    std::string response = kUnread;
    r.Result = client.Post(url, o.Data, response);
    if (response == kUnread) return r;
    // What ReadBody returned: the bytes received before decoding, which it counts in Position.
    r.Received = client.Position();
    if (!response.empty()) out.Write(response.data(), int32_t(response.size()));
    return r;
  }
  r.Result = client.RequestItems(url, body.Items(), o.IfModifiedSince, o.UseRange, o.RangeStart,
                                 o.RangeLength, o.Head);
  // The result is the whole answer's: a body cut short fails the request. A HEAD request
  // writes no body, also when a redirect made it a GET.
  if (r.Result) {
    TDiscardStream discard;
    r.Received = client.ReadBody(o.Head ? static_cast<TStream&>(discard) : out);
    r.Result = client.BodyComplete();
  }
  return r;
}

}  // namespace

int RunTarveloHttp(const std::vector<std::u16string>& args) {
  TOptions o;
  if (const int bad = ParseArgs(args, o)) return bad;
  try {
    SocketsStartup();
  } catch (const std::exception& e) {
    Err(std::string("tarvelo-http: ") + e.what() + "\n");
    return 1;
  }
  // Every new transport copies these settings, so they are in place before the client.
  if (o.Proxy) DefaultProxyInfo() = *o.Proxy;

  std::unique_ptr<TBody> body;
  std::unique_ptr<TStream> out;
  try {
    body = std::make_unique<TBody>(o);
    if (o.Output.empty()) {
      out = std::make_unique<TStdoutStream>();
    } else {
      out = std::make_unique<TFileStream>(o.Output, TFileMode::Create);
    }
  } catch (const std::exception& e) {
    return Usage(e.what());
  }

  bool allTrue = true;
  {
    THTTPClient client;
    if (o.Timeout) client.Timeout = *o.Timeout;
    for (const std::u16string& url : o.Urls) {
      TRequestResult r;
      try {
        r = RunOne(client, o, *body, url, *out);
      } catch (const std::exception& e) {
        // A failed SOCKS negotiation raises; the request simply failed.
        Err(std::string("tarvelo-http: ") + e.what() + "\n");
        r = {};
      }
      fflush(stdout);
      if (o.Include) {
        for (const std::u16string& line : client.ResponseHeaders()) Err(TextToUtf8(line) + "\n");
      }
      char line[160];
      snprintf(line, sizeof line, "result=%s state=%d status=%d content-length=%d received=%d\n",
               r.Result ? "true" : "false", int(client.State()), int(client.StatusCode()),
               int(client.ContentLength()), int(r.Received));
      Err(line);
      allTrue = allTrue && r.Result;
    }
  }
  out.reset();
  SocketsCleanup();
  return allTrue ? 0 : 1;
}
