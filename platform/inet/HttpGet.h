#pragma once
// The synchronous HTTP GET component: a URL, a stream that receives the body, and a Get that
// returns only when the transfer has ended while the calling thread's messages keep flowing.
// It uses the system's proxy settings as Windows programs do and verifies TLS certificates
// against the system store.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/Exception.h"
#include "platform/os/Object.h"
#include "platform/os/Stream.h"

// A failed transfer. StatusCode is the HTTP status when the server answered with an error
// status, else 0; ErrorCode the system's network error code when the transfer itself failed.
class EHttpException : public Exception {
 public:
  EHttpException(std::u16string message, int statusCode, uint32_t errorCode)
      : Exception(std::move(message)), StatusCode(statusCode), ErrorCode(errorCode) {}
  int StatusCode;
  uint32_t ErrorCode;
};

class TMyHttpCli : public TObject {
 public:
  TMyHttpCli();
  ~TMyHttpCli() override;

  std::u16string URL;
  // Receives the body; not owned.
  TStream* RcvdStream = nullptr;
  // Fails a transfer that makes no progress for this long.
  uint32_t IdleTimeoutMs = 30000;
  // Redirects followed in a row before the transfer fails.
  int MaxRedirects = 5;
  // Fails a body longer than this, before more than this is stored; 0: no bound.
  int64_t MaxBodyBytes = 0;
  // Fails a transfer that has not ended this long after Get began, however steadily it
  // goes; 0: no bound.
  uint32_t TotalTimeoutMs = 0;

  // Raises EHttpException on a transport or TLS failure, after IdleTimeoutMs without
  // progress, past either bound above, after more than MaxRedirects redirects in a row, and
  // on a status of 400 or above other than 401 and 407. On the main thread it also gives up
  // as soon as the program is ending (MainThreadEnding), with ErrorCode 12017 (cancelled),
  // and does not start at all then.
  void Get();
  // The status of the last answer (0 before any).
  int StatusCode() const { return FStatusCode; }

 private:
  int FStatusCode = 0;
};
