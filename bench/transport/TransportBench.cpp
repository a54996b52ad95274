// Bulk receive over loopback: 256 MiB through TFSTCPClient.ReceiveBuf in 8192-byte blocks,
// plain and over TLS (the native engine), against curl fetching the same bytes from the same
// server in the same run. Prints MB/s and the ratio to curl, for the client as shipped (8 KiB
// socket buffers) and with 256 KiB buffers, to show what the buffer size alone costs.
//
// usage: bench_transport CERT_DIR [MiB]   (CERT_DIR from tests/tls/make-certs)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/BenchUtil.h"
#include "net/transport/FSSockets.h"
#include "platform/os/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every connection with one HTTP response of `size` bytes, over TLS when given a
// context. Runs until stopped.
class Server {
 public:
  Server(size_t size, SSL_CTX* tls) : FSize(size), FTls(tls), FData(1 << 20) {
    for (size_t i = 0; i < FData.size(); ++i) FData[i] = char('a' + i % 26);
    FListener = SocketCreateTcp();
    SocketSetReuseAddress(FListener);
    TSocketAddress at{kLoopbackAddress, 0};
    SocketBind(FListener, at);
    SocketListen(FListener, 8);
    SocketLocalAddress(FListener, at);
    FPort = at.Port;
    FThread = std::thread([this] { Run(); });
  }
  ~Server() {
    FStop = true;
    FThread.join();
    SocketClose(FListener);
  }
  uint16_t Port() const { return FPort; }

 private:
  void Run() {
    while (!FStop) {
      bool readable = false;
      if (SocketSelect(FListener, &readable, nullptr, nullptr, 50) <= 0 || !readable) continue;
      const TSocket peer = SocketAccept(FListener);
      if (peer != kInvalidSocket) Serve(peer);
    }
  }
  void Serve(TSocket peer) {
    SSL* ssl = nullptr;
    if (FTls) {
      ssl = SSL_new(FTls);
      SSL_set_fd(ssl, int(peer));
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        SocketClose(peer);
        return;
      }
    }
    auto send = [&](const char* p, size_t n) {
      return ssl ? SSL_write(ssl, p, int(n)) : SocketSend(peer, p, int(n));
    };
    // The request head, up to its empty line.
    std::string head;
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      const int n = ssl ? SSL_read(ssl, &c, 1) : SocketRecv(peer, &c, 1, 0);
      if (n <= 0) break;
      head += c;
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(FSize) + "\r\nConnection: close\r\n\r\n";
    send(reply.data(), reply.size());
    size_t left = FSize;
    while (left > 0) {
      const size_t n = std::min(left, FData.size());
      const int r = send(FData.data(), n);
      if (r <= 0) break;
      left -= size_t(r);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    SocketClose(peer);
  }

  size_t FSize;
  SSL_CTX* FTls;
  std::vector<char> FData;
  TSocket FListener;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Seconds for one transfer through our client; 0 when it failed.
// `buffers` > 0 replaces the client's socket buffer sizes (8192 bytes as shipped).
double OurClient(uint16_t port, bool tls, size_t size, int32_t buffers) {
  const auto start = Clock::now();
  TFSTCPClient c;
  c.SetHost(u"localhost");
  c.SetPort(IntToText(port));
  c.SetUseSSL(tls);
  if (buffers > 0) {
    c.Socket().ReceiveBufferSize = buffers;
    c.Socket().SendBufferSize = buffers;
  }
  if (!c.Connect()) return 0;
  c.SendLn("GET /bulk HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n");
  std::string line;
  while (c.ReceiveLn(line, 5000) && !line.empty()) {
  }
  size_t got = 0;
  char block[8192];
  while (got < size) {
    const int32_t n = c.ReceiveBuf(block, sizeof block);
    if (n <= 0) break;
    got += size_t(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return got == size ? seconds : 0;
}

// Seconds for the same transfer by curl, as a whole process.
double Curl(uint16_t port, bool tls, const std::string& ca) {
  const std::string url =
      std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(port) + "/bulk";
  const std::string cmd = "curl -s -f -o /dev/null --noproxy '*' " +
                          (tls ? "--cacert '" + ca + "' " : std::string()) + "'" + url + "'";
  return TimeCommand(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CERT_DIR [MiB]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const size_t mib = argc > 2 ? size_t(atoi(argv[2])) : 256;
  const size_t size = mib << 20;
  const std::string ca = dir + "/ca.pem";
  setenv("SSL_CERT_FILE", ca.c_str(), 1);  // our engine trusts the test CA only
  SocketsStartup();

  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(tls, (dir + "/good.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, (dir + "/good.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "cannot load %s/good.crt and good.key\n", dir.c_str());
    return 1;
  }
  int status = 0;
  printf("bulk receive of %zu MiB over loopback, best of 3 runs each\n", mib);
  for (const bool useTls : {false, true}) {
    Server server(size, useTls ? tls : nullptr);
    const char* kind = useTls ? "tls  " : "plain";
    const double curl = Best(3, [&] { return Curl(server.Port(), useTls, ca); });
    if (curl == 0) {
      printf("%s curl failed\n", kind);
      status = 1;
      continue;
    }
    const double mbCurl = double(size) / 1e6 / curl;
    printf("%s curl                          %8.1f MB/s\n", kind, mbCurl);
    for (const int32_t buffers : {0, 256 << 10}) {
      const double ours = Best(3, [&] { return OurClient(server.Port(), useTls, size, buffers); });
      const char* label = buffers ? "256 KiB socket buffers" : "8 KiB socket buffers  ";
      if (ours == 0) {
        printf("%s TFSTCPClient, %s transfer failed\n", kind, label);
        status = 1;
        continue;
      }
      const double mbOurs = double(size) / 1e6 / ours;
      printf("%s TFSTCPClient, %s %8.1f MB/s   ratio %.2f\n", kind, label, mbOurs, mbOurs / mbCurl);
    }
  }
  SSL_CTX_free(tls);
  return status;
}
