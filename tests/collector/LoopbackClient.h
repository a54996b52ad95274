#pragma once
// A blocking loopback client for the collector's tests: raw requests out, answers read back,
// every wait bounded.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/Socket.h"

namespace collector_test {

using Clock = std::chrono::steady_clock;
using TParams = std::vector<std::pair<std::string, std::string>>;

// The bound of every wait for the collector; only a fault makes a test reach it. Under Wine
// the collector takes 3 to 4 s to answer the 200 clients of the parallel case on an idle
// machine, and more than 10 s on a busy one.
constexpr int32_t kWaitMs = 60000;

struct TAnswer {
  int Status = 0;
  std::string Head;  // through the empty line
  std::string Body;
};

// A blocking loopback client whose reads are bounded.
class TClient {
 public:
  explicit TClient(uint16_t port) {
    FSocket = SocketCreateTcp();
    Connected = FSocket != kInvalidSocket && SocketConnect(FSocket, {kLoopbackAddress, port}) == 0;
    if (Connected) SocketSetOption(FSocket, TSocketOption::NoDelay, 1);
  }
  ~TClient() {
    if (FSocket != kInvalidSocket) SocketClose(FSocket);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SocketSend(FSocket, bytes.data(), int(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  bool Readable(int32_t ms) {
    bool readable = false;
    return SocketSelect(FSocket, &readable, nullptr, nullptr, ms) > 0 && readable;
  }

  // One answer: its head, then as many body bytes as its Content-Length says (none after a
  // HEAD request).
  std::optional<TAnswer> ReadAnswer(bool headOnly = false) {
    size_t end;
    while ((end = In.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome()) return std::nullopt;
    }
    TAnswer a;
    a.Head = In.substr(0, end + 4);
    if (a.Head.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    a.Status = std::stoi(a.Head.substr(9, 3));
    size_t length = 0;
    const size_t field = a.Head.find("\r\nContent-Length: ");
    if (field != std::string::npos && !headOnly) length = std::stoul(a.Head.substr(field + 18));
    while (In.size() < end + 4 + length) {
      if (!ReadSome()) return std::nullopt;
    }
    a.Body = In.substr(end + 4, length);
    In.erase(0, end + 4 + length);
    return a;
  }

  // True once the collector has closed (or reset) the connection; bytes arriving before
  // that are kept in In.
  bool WaitClosed(int32_t ms = kWaitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (!Readable(20)) continue;
      char buf[4096];
      const int n = SocketRecv(FSocket, buf, sizeof buf, 0);
      if (n <= 0) return true;
      In.append(buf, size_t(n));
    }
    return false;
  }

  bool Connected = false;
  std::string In;  // received and not yet taken

 private:
  bool ReadSome() {
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < end) {
      if (!Readable(20)) continue;
      char buf[16384];
      const int n = SocketRecv(FSocket, buf, sizeof buf, 0);
      if (n <= 0) return false;
      In.append(buf, size_t(n));
      return true;
    }
    return false;
  }

  TSocket FSocket = kInvalidSocket;
};

inline std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sends a request on a new connection and returns the answer.
inline std::optional<TAnswer> Exchange(uint16_t port, const std::string& request) {
  TClient client(port);
  if (!client.Connected || !client.Send(request)) return std::nullopt;
  return client.ReadAnswer();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace collector_test
