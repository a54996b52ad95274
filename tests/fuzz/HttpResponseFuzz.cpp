// Whatever a server answers: the response head, the status decisions and the body readers
// (plain, chunked, compressed) never crash, overrun or hang, and a body read counts no more
// than was sent.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "net/http/HTTPClient.h"
#include "platform/os/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::mutex gLock;
std::string gAnswer;

// Answers every connection with the current input, then closes it.
uint16_t ServerPort() {
  static uint16_t port = [] {
    SocketsStartup();
    const TSocket listener = SocketCreateTcp();
    TSocketAddress at{kLoopbackAddress, 0};
    SocketBind(listener, at);
    SocketListen(listener, 16);
    SocketLocalAddress(listener, at);
    std::thread([listener] {
      for (;;) {
        const TSocket peer = SocketAccept(listener);
        if (peer == kInvalidSocket) continue;
        std::string answer;
        {
          std::lock_guard<std::mutex> lock(gLock);
          answer = gAnswer;
        }
        for (size_t sent = 0; sent < answer.size();) {
          const int n = SocketSend(peer, answer.data() + sent, int(answer.size() - sent));
          if (n <= 0) break;
          sent += size_t(n);
        }
        SocketClose(peer);
      }
    }).detach();
    return at.Port;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer(reinterpret_cast<const char*>(data), size);
  // A redirect may only lead back here: no absolute URLs, which could name other hosts.
  if (AsciiLowerCase(answer).find("://") != std::string::npos) return 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    gAnswer = answer;
  }
  THTTPClient http;
  http.Timeout = 50;
  if (http.Request(AsciiToText("http://127.0.0.1:" + std::to_string(ServerPort()) + "/fuzz"), u"",
                   0, false, 0, 0, false)) {
    TMemoryStream body;
    const int32_t n = http.ReadBody(body);
    Require(n >= 0 && size_t(n) <= answer.size());
  }
  return 0;
}
