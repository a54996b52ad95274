#pragma once
// What the two internet components share on WinHTTP: the session with the system's proxy
// settings, URLs, one request with its redirects followed by hand, and reading its body.
// Every call is synchronous and meant for a worker thread; failures are WinHTTP error codes.
#include <windows.h>

#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class THInternet {
 public:
  THInternet() = default;
  explicit THInternet(HINTERNET h) : FHandle(h) {}
  ~THInternet() { Close(); }
  THInternet(const THInternet&) = delete;
  THInternet& operator=(const THInternet&) = delete;
  THInternet(THInternet&& other) noexcept : FHandle(other.Release()) {}
  THInternet& operator=(THInternet&& other) noexcept {
    if (this != &other) {
      Close();
      FHandle = other.Release();
    }
    return *this;
  }
  HINTERNET Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }
  HINTERNET Release() {
    HINTERNET h = FHandle;
    FHandle = nullptr;
    return h;
  }
  void Close() {
    if (FHandle) WinHttpCloseHandle(Release());
  }

 private:
  HINTERNET FHandle = nullptr;
};

struct TUrl {
  bool Secure = false;
  std::u16string Host;
  INTERNET_PORT Port = 0;
  std::u16string Path;  // path and query, at least "/"
};

// False for anything but an absolute http or https URL.
bool ParseUrl(const std::u16string& text, TUrl& url);
std::u16string UrlText(const TUrl& url);
// The target of a Location line, absolute or relative to the URL it came from.
std::u16string ResolveLocation(const TUrl& base, const std::u16string& location);

// One WinHTTP session with the proxy the system gives: automatic discovery or a PAC script
// when the user's settings ask for it (per URL), else the user's configured proxy, else the
// machine's default.
class TWinHttpSession {
 public:
  // 0, or the error of WinHttpOpen.
  DWORD Open();
  HINTERNET Get() const { return FSession.Get(); }
  // Sets the proxy of one request when the system finds one automatically for its URL. The
  // answer for a URL is kept for the session: the parallel requests of one download ask once.
  void ApplyAutomaticProxy(HINTERNET request, const std::u16string& url);

 private:
  struct TFoundProxy {
    bool Found = false;
    DWORD AccessType = 0;
    std::u16string Proxy, Bypass;
  };
  THInternet FSession;
  bool FAutoDetect = false;
  std::u16string FAutoConfigUrl;
  std::mutex FLock;  // WinHttpGetProxyForUrl runs a script: one URL at a time
  std::map<std::u16string, TFoundProxy> FFound;
};

// Request handles that another thread may close to abort a blocking call (closing the
// handle is how WinHTTP cancels a synchronous call), and a flag that stops new ones.
class TCancelSet {
 public:
  // False (and the handle closed) when the set is already stopped.
  bool Add(HINTERNET request);
  // Closes the handle unless Stop closed it already.
  void Remove(HINTERNET request);
  void Stop();
  bool Stopped();
  // Lets new requests in again after a Stop, once every request it closed is done with.
  void Restart();

 private:
  std::mutex FLock;
  bool FStopped = false;
  std::vector<HINTERNET> FHandles;
};

struct TResponse {
  int Status = 0;
  int64_t ContentLength = -1;  // -1 when not given
  std::u16string ContentRange;
  std::u16string ContentEncoding;
  std::u16string ETag, LastModified;  // as given, for If-Range and to compare answers
  std::u16string FinalUrl;
};

// An open request whose head has arrived; the body is read with ReadSome.
struct TOpenRequest {
  THInternet Connect;
  HINTERNET Request = nullptr;  // in the cancel set while open
  TCancelSet* Cancel = nullptr;
  TOpenRequest() = default;
  TOpenRequest(const TOpenRequest&) = delete;
  TOpenRequest& operator=(const TOpenRequest&) = delete;
  TOpenRequest& operator=(TOpenRequest&& other) noexcept {
    if (this != &other) {
      Close();
      Connect = std::move(other.Connect);
      Request = other.Request;
      Cancel = other.Cancel;
      other.Request = nullptr;
    }
    return *this;
  }
  ~TOpenRequest() { Close(); }
  void Close();
};

// Sends a GET for url with the extra header lines (CR LF separated), following up to
// maxRedirects redirects (301, 302, 303, 307, 308) and refusing one from https to http.
// timeoutMs bounds every wait (connect, send, each receive). Returns 0 with the head in
// response, or the WinHTTP error code; ERROR_WINHTTP_REDIRECT_FAILED after too many.
DWORD SendGet(TWinHttpSession& session, TCancelSet& cancel, const std::u16string& url,
              const std::u16string& headers, uint32_t timeoutMs, int maxRedirects,
              TOpenRequest& open, TResponse& response);

// Reads what the body has next: 0 with got 0 at its end, or the WinHTTP error code.
DWORD ReadSome(TOpenRequest& open, void* buffer, DWORD size, DWORD& got);

// Makes the worker threads of the internet components. A test puts a maker of its own here to
// show what a system that cannot make a thread does to them; nullptr is std::thread.
using TThreadMaker = std::thread (*)(std::function<void()> body);
void SetThreadMaker(TThreadMaker maker);
std::thread MakeThread(std::function<void()> body);
