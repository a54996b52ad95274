// Whatever a hostile peer sends: line reading and the proxy handshakes over a real loopback
// connection never crash, overrun a buffer or hang, and keep their promises on lengths.
//
// The first byte picks the reader; the rest is what the peer sends before it closes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/transport/FSSockets.h"
#include "platform/os/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

TSocket Listener(uint16_t& port) {
  static TSocket listener = kInvalidSocket;
  static uint16_t listenPort = 0;
  if (listener == kInvalidSocket) {
    SocketsStartup();
    listener = SocketCreateTcp();
    TSocketAddress at{kLoopbackAddress, 0};
    SocketBind(listener, at);
    SocketListen(listener, 4);
    SocketLocalAddress(listener, at);
    listenPort = at.Port;
  }
  port = listenPort;
  return listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint16_t port;
  const TSocket listener = Listener(port);
  const uint8_t mode = data[0];
  const std::string peerBytes(reinterpret_cast<const char*>(data + 1), size - 1);

  TFSTCPClient c;
  c.Socket().ConnectTimeout = 200;  // also bounds each proxy reply
  c.SetHost(u"target.example");
  c.SetPort(u"443");
  TFSProxyInfo info;
  info.Host = u"127.0.0.1";
  info.Port = IntToText(port);
  info.ProxyType = (mode & 3) == 1 ? ptHttp : (mode & 3) == 2 ? ptSocks5 : ptDirect;
  if (mode & 4) {
    info.UserName = u"user";
    info.Password = u"password";
  }
  c.Proxy().SetProxyInfo(info);
  if (info.ProxyType == ptDirect) {
    c.SetHost(u"127.0.0.1");
    c.SetPort(IntToText(port));
  }

  // The peer's bytes are queued before the client reads; the peer then closes.
  TTcpClient& socket = c.Socket();
  socket.SetRemoteHost(info.ProxyType == ptDirect ? c.Host() : info.Host);
  socket.SetRemotePort(info.Port);
  if (!socket.Open()) return 0;
  const TSocket peer = SocketAccept(listener);
  if (peer == kInvalidSocket) return 0;
  size_t sent = 0;
  while (sent < peerBytes.size()) {
    const int n = SocketSend(peer, peerBytes.data() + sent, int(peerBytes.size() - sent));
    if (n <= 0) break;
    sent += size_t(n);
  }
  SocketClose(peer);

  try {
    switch (info.ProxyType) {
      case ptHttp:
        c.Proxy().Timeout = 200;
        c.Proxy().HttpTunnel(c.Host(), c.Port());
        break;
      case ptSocks5:
        c.Proxy().Timeout = 200;
        c.Proxy().Socks5Connect(c.Host(), c.Port());
        break;
      default: {
        const std::string eol = (mode & 8) ? "\n" : (mode & 16) ? "\r\n\r\n" : "\r\n";
        std::string line;
        size_t total = 0;
        for (int i = 0; i < 64; ++i) {
          const bool found = c.ReceiveLn(line, 0, eol);
          Require(line.size() <= kMaxLineLength + 511);
          total += line.size();
          if (!found && line.empty()) break;
        }
        Require(total <= peerBytes.size());
        break;
      }
    }
  } catch (const ESocksProxyError&) {
  }
  return 0;
}
