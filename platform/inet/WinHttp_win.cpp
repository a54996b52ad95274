#include "platform/inet/WinHttp.h"

#include <algorithm>
#include <atomic>

#include "platform/os/Text.h"
#include "platform/os/Win.h"

namespace {

const wchar_t kAgent[] = L"Tarvelo Downloader";

// The strings of the user's proxy settings are the caller's to free.
struct TIEProxyConfig : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  // Zeroed first, so that the destructor frees only null pointers when the query for the settings
  // fails.
  TIEProxyConfig() : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{} {}
  ~TIEProxyConfig() {
    GlobalFree(lpszAutoConfigUrl);
    GlobalFree(lpszProxy);
    GlobalFree(lpszProxyBypass);
  }
};

// A string value of the user's Internet Settings; empty when absent.
std::u16string UserSetting(HKEY key, const wchar_t* name) {
  // The first call asks only for type and byte count, the second fetches the text. A size below 2
  // holds not even one UTF-16 unit and counts as absent.
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size < 2)
    return {};
  std::u16string value(size / 2, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  // The second call sets size to the bytes it really wrote. The registry may store a string with
  // or without its terminator, so trailing nulls are stripped afterwards: the text is later tested
  // with empty().
  value.resize(std::min<size_t>(value.size(), size / 2));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return value;
}

// The proxy the user configured (ProxyEnable, ProxyServer, ProxyOverride), as programs on
// the system's internet settings read it. Wine's WinHttpGetIEProxyConfigForCurrentUser
// leaves it out, so it is read here when that call gives no proxy.
void ReadUserProxy(std::u16string& proxy, std::u16string& bypass) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return;
  // Stays 0 when ProxyEnable is missing, so a ProxyServer left over from a proxy that is switched
  // off is not picked up.
  DWORD enabled = 0, type = 0, size = sizeof(enabled);
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enabled),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD && enabled) {
    proxy = UserSetting(key, L"ProxyServer");
    bypass = UserSetting(key, L"ProxyOverride");
  }
  RegCloseKey(key);
}

// Leaves value untouched when the header is absent. The sizing call fails on purpose and gives
// bytes including the terminator, while the successful call gives them without: "1024" needs 10
// bytes at first, then reports 8, and the text is cut to 4 characters.
bool QueryHeader(HINTERNET request, DWORD query, std::u16string& value) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::u16string text(size / sizeof(wchar_t) + 1, u'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, Wide(text.data()), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return false;
  text.resize(size / sizeof(wchar_t));
  value = std::move(text);
  return true;
}

// WINHTTP_QUERY_FLAG_NUMBER64 fails under Wine: the length is parsed from its text.
int64_t ParseLength(std::u16string_view text) {
  int64_t value;
  return TryDecimalDigits(Trim(text), value) ? value : -1;
}

// Wine reports a time-out as the socket's own code; callers see WinHTTP's.
constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT
DWORD Normalized(DWORD error) { return error == kSocketTimedOut ? ERROR_WINHTTP_TIMEOUT : error; }

std::atomic<TThreadMaker> gThreadMaker{nullptr};

// Other 3xx codes, such as 304, are handed to the caller as the final answer.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool ParseUrl(const std::u16string& text, TUrl& url) {
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer makes WinHttpCrackUrl point into text instead of copying.
  // The pieces therefore have no terminator of their own and must be taken with their lengths.
  parts.dwSchemeLength = DWORD(-1);
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (text.empty() || !WinHttpCrackUrl(WideZ(text), DWORD(text.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  if (parts.dwHostNameLength == 0) return false;
  url.Secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  url.Host.assign(reinterpret_cast<const char16_t*>(parts.lpszHostName), parts.dwHostNameLength);
  url.Port = parts.nPort;
  url.Path.assign(reinterpret_cast<const char16_t*>(parts.lpszUrlPath), parts.dwUrlPathLength);
  url.Path.append(reinterpret_cast<const char16_t*>(parts.lpszExtraInfo), parts.dwExtraInfoLength);
  if (url.Path.empty() || url.Path[0] != u'/') url.Path.insert(0, u"/");
  return true;
}

std::u16string UrlText(const TUrl& url) {
  std::u16string text = url.Secure ? u"https://" : u"http://";
  text += url.Host;
  // Default ports are left out: https on 443 gives no suffix, https on 8443 gives ":8443".
  if (url.Port != (url.Secure ? 443 : 80)) text += u":" + IntToText(url.Port);
  return text + url.Path;
}

std::u16string ResolveLocation(const TUrl& base, const std::u16string& location) {
  const std::u16string target(Trim(location));
  if (target.find(u"://") != std::u16string::npos) return target;
  TUrl next = base;
  // Must be tested before the single slash, which would take the host in "//host/file" for a path.
  if (target.rfind(u"//", 0) == 0) return (base.Secure ? u"https:" : u"http:") + target;
  if (!target.empty() && target[0] == u'/') {
    next.Path = target;
  } else {
    // The query goes first, as a slash inside it would pass for a directory. With base
    // "/a/b.zip?p=1/2" and target "c.zip", the path is cut to "/a/b.zip", then to "/a/", and ends
    // as "/a/c.zip".
    std::u16string dir = base.Path.substr(0, base.Path.find_first_of(u"?#"));
    dir.erase(dir.rfind(u'/') + 1);
    next.Path = dir + target;
  }
  return UrlText(next);
}

// Fills the automatic proxy settings without taking the lock, so it has to finish before other
// threads send requests on this session.
DWORD TWinHttpSession::Open() {
  TIEProxyConfig config;
  DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::u16string proxy, bypass;
  if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    FAutoDetect = config.fAutoDetect;
    FAutoConfigUrl = FromWide(config.lpszAutoConfigUrl);
    // Also where automatic discovery finds nothing: the user's own proxy is the fallback.
    if (config.lpszProxy && *config.lpszProxy) {
      proxy = FromWide(config.lpszProxy);
      bypass = FromWide(config.lpszProxyBypass);
    }
  }
  if (proxy.empty()) ReadUserProxy(proxy, bypass);
  if (!proxy.empty()) access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  // The last argument, 0, leaves out the asynchronous flag: the session's calls block until they
  // are done, which the rest of the code depends on.
  HINTERNET h = WinHttpOpen(kAgent, access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : WideZ(proxy),
                            bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : WideZ(bypass), 0);
  if (!h) return GetLastError();
  FSession = THInternet(h);
  return 0;
}

void TWinHttpSession::ApplyAutomaticProxy(HINTERNET request, const std::u16string& url) {
  if (!FAutoDetect && FAutoConfigUrl.empty()) return;
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  // A script address the user set goes before discovery on the network.
  if (!FAutoConfigUrl.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = WideZ(FAutoConfigUrl);
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  // Held through the lookup, so parallel requests for the same URL wait for the first one's answer
  // and then find it in the map.
  std::lock_guard<std::mutex> hold(FLock);
  auto known = FFound.find(url);
  if (known == FFound.end()) {
    // Discovery that finds nothing can take a while; that answer is kept too.
    TFoundProxy found;
    WINHTTP_PROXY_INFO info = {};
    if (WinHttpGetProxyForUrl(FSession.Get(), WideZ(url), &options, &info)) {
      found.Found = true;
      found.AccessType = info.dwAccessType;
      found.Proxy = FromWide(info.lpszProxy);
      found.Bypass = FromWide(info.lpszProxyBypass);
      // The strings belong to the caller once the call succeeds, and copies are already in found.
      GlobalFree(info.lpszProxy);
      GlobalFree(info.lpszProxyBypass);
    }
    known = FFound.emplace(url, std::move(found)).first;
  }
  const TFoundProxy& found = known->second;
  // Without a result the request keeps the proxy chosen when the session was opened.
  if (!found.Found) return;
  WINHTTP_PROXY_INFO info = {};
  info.dwAccessType = found.AccessType;
  // WINHTTP_PROXY_INFO wants writable pointers, so the cached strings are copied. The copies must
  // live until the option is set.
  std::u16string proxy = found.Proxy, bypass = found.Bypass;
  info.lpszProxy = proxy.empty() ? nullptr : Wide(proxy.data());
  info.lpszProxyBypass = bypass.empty() ? nullptr : Wide(bypass.data());
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info));
}

bool TCancelSet::Add(HINTERNET request) {
  std::lock_guard<std::mutex> hold(FLock);
  if (FStopped) {
    WinHttpCloseHandle(request);
    return false;
  }
  FHandles.push_back(request);
  return true;
}

void TCancelSet::Remove(HINTERNET request) {
  std::lock_guard<std::mutex> hold(FLock);
  auto it = std::find(FHandles.begin(), FHandles.end(), request);
  // Stop has already closed this handle, and a second close could hit a handle that has since been
  // reused.
  if (it == FHandles.end()) return;
  FHandles.erase(it);
  WinHttpCloseHandle(request);
}

// Flag and list change under one lock, so a concurrent Add either comes first and has its handle
// closed here, or comes later and is refused. Nothing resets the flag: a stopped set stays
// stopped.
void TCancelSet::Stop() {
  std::lock_guard<std::mutex> hold(FLock);
  FStopped = true;
  for (HINTERNET h : FHandles) WinHttpCloseHandle(h);
  FHandles.clear();
}

void TCancelSet::Restart() {
  std::lock_guard<std::mutex> hold(FLock);
  FStopped = false;
}

bool TCancelSet::Stopped() {
  std::lock_guard<std::mutex> hold(FLock);
  return FStopped;
}

void TOpenRequest::Close() {
  // The request is closed through the set, before the connection it was made from. Clearing
  // Request makes a second Close harmless.
  if (Request) Cancel->Remove(Request);
  Request = nullptr;
  Connect.Close();
}

DWORD SendGet(TWinHttpSession& session, TCancelSet& cancel, const std::u16string& url,
              const std::u16string& headers, uint32_t timeoutMs, int maxRedirects,
              TOpenRequest& open, TResponse& response) {
  std::u16string current = url;
  bool wasSecure = false;
  for (int redirects = 0;; ++redirects) {
    open.Close();
    TUrl parts;
    if (!ParseUrl(current, parts)) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    // WinHTTP's own policy refuses a step down from TLS; following by hand keeps that rule.
    if (wasSecure && !parts.Secure) return ERROR_WINHTTP_REDIRECT_FAILED;
    wasSecure = parts.Secure;
    open.Connect = THInternet(WinHttpConnect(session.Get(), WideZ(parts.Host), parts.Port, 0));
    if (!open.Connect) return GetLastError();
    HINTERNET request = WinHttpOpenRequest(open.Connect.Get(), L"GET", WideZ(parts.Path), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           parts.Secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return GetLastError();
    open.Cancel = &cancel;
    if (!cancel.Add(request)) return ERROR_WINHTTP_OPERATION_CANCELLED;
    open.Request = request;
    const int t = int(timeoutMs);
    WinHttpSetTimeouts(request, t, t, t, t);
    // The wait for the head has a bound of its own (90 s unless set).
    DWORD responseTimeout = timeoutMs;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                     sizeof(responseTimeout));
    // Redirects are counted and checked here, not inside WinHTTP.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    session.ApplyAutomaticProxy(request, current);
    if (!WinHttpSendRequest(request,
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : WideZ(headers),
                            DWORD(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
      const DWORD error = Normalized(GetLastError());
      return cancel.Stopped() ? ERROR_WINHTTP_OPERATION_CANCELLED : error;
    }
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return GetLastError();
    response = TResponse();
    response.Status = int(status);
    response.FinalUrl = current;
    std::u16string location;
    if (IsRedirect(response.Status) && QueryHeader(request, WINHTTP_QUERY_LOCATION, location)) {
      if (redirects >= maxRedirects) return ERROR_WINHTTP_REDIRECT_FAILED;
      current = ResolveLocation(parts, location);
      continue;
    }
    std::u16string text;
    if (QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH, text))
      response.ContentLength = ParseLength(text);
    QueryHeader(request, WINHTTP_QUERY_CONTENT_RANGE, response.ContentRange);
    QueryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING, response.ContentEncoding);
    QueryHeader(request, WINHTTP_QUERY_ETAG, response.ETag);
    QueryHeader(request, WINHTTP_QUERY_LAST_MODIFIED, response.LastModified);
    return 0;
  }
}

DWORD ReadSome(TOpenRequest& open, void* buffer, DWORD size, DWORD& got) {
  got = 0;
  if (!open.Request) return ERROR_WINHTTP_OPERATION_CANCELLED;
  // Asked for more than has come, some stacks wait until the buffer is full: on a slow line the
  // count would stand still for seconds. Read what is there (0 at the end of the body), or the
  // whole buffer when a good part of it has come already, as then the rest follows soon and
  // large reads cost less.
  DWORD available = 0;
  // With a 65536-byte buffer the mark is 16384: 5000 bytes waiting are read as 5000, while 20000
  // waiting ask for the full 65536. The request never exceeds size, even when more is available.
  if (WinHttpQueryDataAvailable(open.Request, &available) &&
      (available == 0 ||
       WinHttpReadData(open.Request, buffer, available >= size / 4 ? size : available, &got)))
    return 0;
  const DWORD error = Normalized(GetLastError());
  return open.Cancel->Stopped() ? ERROR_WINHTTP_OPERATION_CANCELLED : error;
}

void SetThreadMaker(TThreadMaker maker) { gThreadMaker = maker; }

std::thread MakeThread(std::function<void()> body) {
  if (const TThreadMaker maker = gThreadMaker) return maker(std::move(body));
  return std::thread(std::move(body));
}
