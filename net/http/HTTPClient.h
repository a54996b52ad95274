#pragma once
// THTTPClient: a blocking HTTP/1.1 client over one TFSTCPClient that it keeps open between
// requests while the server allows it. Failures are results: false and a state byte.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http/MultiPart.h"
#include "net/transport/FSSockets.h"
#include "platform/os/DateTime.h"
#include "platform/os/Stream.h"

// The outcome of the last operation.
enum THTTPState : uint8_t {
  hsDone = 0,
  hsSendFailed = 1,
  hsTimedOut = 2,
  hsAborted = 3,
  hsBusy = 4,
};

// Header kinds for HeaderField and HeaderNumber.
enum THTTPHeaderKind : int {
  hkStatus = 0,
  hkConnection = 1,
  hkContentLength = 2,
  hkContentRange = 3,
  hkTransferEncoding = 4,
  hkDate = 5,
  hkContentEncoding = 6,
  hkKeepAlive = 7,
  hkLastModified = 8,
};

// How far a chain of redirects, and of repeats after 304 without If-Modified-Since, may go.
constexpr int kMaxRedirects = 10;
constexpr int kMaxNotModifiedRepeats = 10;

// An http:// or https:// URL in its parts; false for any other text. The port is empty for
// http:// without one, "443" for https:// without one.
struct TUrlParts {
  std::u16string Authority, Host, Port, Path, DocumentName;
};
bool SplitUrl(const std::u16string& url, TUrlParts& parts);

class THTTPClient : public TObject {
 public:
  THTTPClient();
  ~THTTPClient() override;
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  // Sends Data as a form body (a GET when it is empty) and reads the whole answer.
  bool Post(const std::u16string& url, const std::u16string& data, std::string& response);
  bool Request(const std::u16string& url, const std::u16string& data, TDateTime ifModifiedSince,
               bool useRange, int32_t rangeStart, int32_t rangeLength, bool headOnly);
  bool RequestItems(const std::u16string& url, const std::vector<TMultiPartFormData>& items,
                    TDateTime ifModifiedSince, bool useRange, int32_t rangeStart,
                    int32_t rangeLength, bool headOnly);

  // The body of the current response, decoded, into the stream; returns the body bytes
  // received before decoding. BodyComplete tells whether the whole body came and decoded; a
  // body that did not is never left on the connection.
  int32_t ReadBody(TStream& stream);
  bool BodyComplete() const { return FBodyComplete; }
  int32_t ReadBodyText(std::string& text);
  void Abort();

  std::u16string HeaderField(int kind);
  int32_t HeaderNumber(int kind, int32_t fallback);

  uint8_t State() const { return FState; }
  int32_t StatusCode() const { return FStatusCode; }
  int32_t ContentLength() const { return FContentLength; }
  int32_t Position() const { return FPosition; }
  const std::vector<std::u16string>& ResponseHeaders() const { return FHeaders; }
  const std::u16string& DocumentName() const { return FDocumentName; }
  bool Reused() const { return FReused; }
  TFSTCPClient& Transport() { return *FTransport; }

  std::u16string Referer;
  std::u16string Accept = u"*/*";
  std::u16string UserAgent = u"Mozilla/4.0 (compatible; MSIE 6.00)";
  // The Content-Type of a text body; empty: a form.
  std::u16string ContentType;
  int32_t Timeout = 60000;  // ms, each wait for response data
  THTTPProgressEvent OnProgress;
  int32_t BufferSize = 8192;
  int32_t MinorVersion = 1;
  bool AutoReferer = false;
  bool KeepAlive = true;
  bool AcceptEncoding = true;

 private:
  bool OpenConnection(const TSocketHost& host, const TSocketPort& port);
  void ResetResponse();
  bool Transact(const std::u16string& authority, const std::u16string& path,
                const std::vector<TMultiPartFormData>& items, TDateTime ifModifiedSince,
                bool useRange, int32_t rangeStart, int32_t rangeLength, bool headOnly);
  bool FollowRedirect(const std::vector<TMultiPartFormData>& items, TDateTime ifModifiedSince,
                      bool useRange, int32_t rangeStart, int32_t rangeLength);
  std::string ComposeHead(const std::u16string& authority, const std::string& target,
                          const std::vector<TMultiPartFormData>& items, TDateTime ifModifiedSince,
                          bool useRange, int32_t rangeStart, int32_t rangeLength, bool headOnly);
  bool SendAndRead(const std::u16string& authority, const std::string& target,
                   const std::string& head, const std::vector<TMultiPartFormData>& items);
  bool ReadResponseHead();
  bool WaitForData();
  void HandOverCookies(const std::u16string& authority);
  void DiscardBody();
  bool KeepsConnection();
  int32_t KeepAliveTimeout();
  void Progress();
  int32_t ReadPlainBody(TStream& destination, char* buffer, bool& complete);
  int32_t ReadChunkedBody(TStream& destination, char* buffer, bool& complete);
  // One CR LF line of the answer, each wait bounded by Timeout (state 2 when it runs out).
  bool ReadLine(std::string& line);
  bool ReadChunkSize(int32_t& size);
  bool ReadChunkData(TStream& destination, char* buffer, int32_t size);

  std::unique_ptr<TFSTCPClient> FTransport;
  std::u16string FDocumentName;
  int32_t FPosition = 0;
  int32_t FContentLength = 0;
  bool FCancelled = false;
  int32_t FStatusCode = 0;
  uint8_t FState = hsDone;
  std::vector<std::u16string> FHeaders;
  bool FReused = false;
  int32_t FKeepAliveTimeout = 0;  // of the previous response, seconds
  int FRedirects = 0;             // depth of the current redirect chain
  bool FHeadRequest = false;      // the answer being read is to a HEAD request
  int64_t FBodyLimit = -1;        // bytes a body read may hold, -1 for no limit
  bool FBodyComplete = false;     // the last ReadBody had the whole body
};
