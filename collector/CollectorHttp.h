#pragma once
// What the two ways of serving the collector's connections share: event loops on Linux
// (Collector_posix.cpp), a thread per connection on Windows (Collector_win.cpp). Both read
// requests with ParseRequest and answer with the same bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/Collector.h"

namespace collector_http {

using Clock = std::chrono::steady_clock;

// Every wait is cut into steps this long, so that a stop is seen within one step.
constexpr int32_t kStepMs = 20;
// How long a connection that is closed after an error answer is drained at most, and the
// pause of its peer that ends the draining sooner.
constexpr int32_t kDrainMs = 2000;
constexpr int32_t kDrainPauseMs = 200;

// Finds the end of a request head in bytes that grow between calls, without scanning the
// same bytes twice. Empty lines before the request line are skipped, as RFC 9112 (2.2) asks.
class THeadScanner {
 public:
  // The offset just after the empty line that ends the head, or npos while it has not come.
  // Once found it stays: the body after it may hold empty lines of its own.
  size_t Find(const std::string& in);

 private:
  size_t FAt = 0;
  size_t FEnd = std::string::npos;
  bool FStarted = false;
};

struct TRequest {
  std::string Line;
  std::vector<std::string> Head;
  std::string Method, Target, Version;
};

// Dotted text of an IPv4 address in network byte order.
std::string AddressText(uint32_t a);
// The path of a request target, without its query.
std::string_view TargetPath(std::string_view target);
std::string Answer(const char* statusLine, const char* type, std::string_view body,
                   const char* connection, bool withBody);

}  // namespace collector_http

// A request as read off a connection, with whether the connection stays open after it.
struct TCollector::TIncoming {
  collector_http::TRequest Request;
  std::string Body;
  bool KeepAlive = false;
  // While it is read: the client waits for 100 Continue.
  bool AwaitsContinue = false;
  // A request that is refused: the answer's status line, and why (counted by the sink).
  const char* FailLine = nullptr;
  const char* FailReason = nullptr;

  // The Connection field of its answers: an HTTP/1.0 client keeps the connection only when
  // it asked to, and is told so.
  const char* Connection() const {
    return !KeepAlive ? "close" : (Request.Version == "HTTP/1.0" ? "keep-alive" : nullptr);
  }
};

namespace collector_http {

enum class TParse {
  More,  // the request is not whole yet
  Done,  // in holds it, and it is taken off bytes
  Fail,  // refused: answer with FailAnswer(in), then close
};
// One request off the bytes received so far, checked against the limits. The scanner and in
// carry over between calls for one request; start both afresh for the next.
TParse ParseRequest(std::string& bytes, const TCollectorLimits& limits, THeadScanner& scanner,
                    TCollector::TIncoming& in);

// The answer to a request that ParseRequest refused, to a 404, or to a hit that CheckHit
// refused.
std::string FailAnswer(const TCollector::TIncoming& in);
std::string NotFoundAnswer(const TCollector::TIncoming& in);
std::string RefusalAnswer(const THitVerdict& verdict, const char* connection);
// The hit of a POST to /collect, and the hit as the sink keeps it. Without keepHit the body and
// the pairs move over, when nothing reads them in the hit any more (no log line to write).
TCollectedHit HitOf(TCollector::TIncoming& in);
TCheckedHit CheckedOf(TCollectedHit& hit, const std::string& peerAddress, bool keepHit);

}  // namespace collector_http
