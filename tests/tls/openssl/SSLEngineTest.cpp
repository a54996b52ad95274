// libSSL.so through its table, over sockets of the shim: against the `openssl s_server -rev`
// servers that tests/tls/with-tls-servers starts (each answers a line with the line reversed
// and ends the session on a line "CLOSE"), and against loopback peers of the test itself that
// misbehave in ways s_server does not.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/Socket.h"
#include "tls/SSLTable.h"

namespace {

using namespace std::chrono_literals;

// Far beyond any wait of a working engine (its handshake limit is 10 s); only there so that
// a call that would wait forever fails the test instead of hanging it.
constexpr auto kWatchLimit = 60s;
// The peers of the test wait longer than that, so that they never end a client's wait.
constexpr int32_t kPeerTimeoutMs = 120000;

TSSLTable gSSL;

class TEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SocketsStartup();
    void* library = dlopen("libSSL.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<TCreateSSLInterface>(dlsym(library, "CreateSSLInterface"));
    ASSERT_NE(create, nullptr);
    create(&gSSL);
    ASSERT_EQ(gSSL.LibraryInit(), 1);
  }
};
[[maybe_unused]] const auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TEngineEnvironment);

std::string Setting(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) {
    ADD_FAILURE() << name << " is not set: run this program under tests/tls/with-tls-servers";
    return "";
  }
  return value;
}

uint16_t ServerPort(const std::string& server) {
  return static_cast<uint16_t>(std::atoi(Setting("TARVELO_TLS_" + server + "_PORT").c_str()));
}

std::string Reversed(std::string line) { return std::string(line.rbegin(), line.rend()); }

// One TLS client session over its own context and socket, freed together. A watch shuts the
// socket down once the client has lived for kWatchLimit, which ends any wait on the peer.
class TClient {
 public:
  TClient() {
    Context = gSSL.ContextNew(gSSL.ClientMethod());
    Session = gSSL.SessionNew(Context);
    EXPECT_NE(Session, nullptr);
  }
  ~TClient() {
    {
      std::lock_guard lock(Mutex);
      Done = true;
    }
    Wake.notify_all();
    if (Watch.joinable()) Watch.join();
    EXPECT_FALSE(Fired) << "a call waited on the peer without end";
    gSSL.SessionFree(Session);
    gSSL.ContextFree(Context);
    if (Socket != kInvalidSocket) SocketClose(Socket);
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // TCP to 127.0.0.1:port, handed to the session.
  bool Open(uint16_t port) {
    Socket = SocketCreateTcp();
    if (Socket == kInvalidSocket) return false;
    Watch = std::thread([this] {
      std::unique_lock lock(Mutex);
      if (!Wake.wait_for(lock, kWatchLimit, [this] { return Done; })) {
        Fired = true;
        SocketShutdownBoth(Socket);
      }
    });
    return SocketConnect(Socket, {kLoopbackAddress, port}) == 0 &&
           gSSL.SessionSetSocket(Session, Socket) == 1;
  }

  int32_t SetHostName(const char* host) { return gSSL.SessionSetHostName(Session, host); }
  int32_t Connect() { return gSSL.SessionConnect(Session); }
  int32_t Write(const std::string& bytes) {
    return gSSL.SessionWrite(Session, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  int32_t Read(char* buf, int32_t count) { return gSSL.SessionRead(Session, buf, count); }
  int32_t Peek(char* buf, int32_t count) { return gSSL.SessionPeek(Session, buf, count); }
  int32_t Pending() { return gSSL.SessionPending(Session); }
  int32_t Shutdown() { return gSSL.SessionShutdown(Session); }

  // The next line with its LF, or what came before the stream ended.
  std::string ReadLine() {
    for (;;) {
      auto end = Buffered.find('\n');
      if (end != std::string::npos) {
        std::string line = Buffered.substr(0, end + 1);
        Buffered.erase(0, end + 1);
        return line;
      }
      char buf[4096];
      int32_t n = Read(buf, sizeof buf);
      if (n <= 0) return std::exchange(Buffered, {});
      Buffered.append(buf, n);
    }
  }

  // Pending, asked again whenever the socket becomes readable, until it is not 0 or 10 s
  // have passed.
  int32_t WaitPending() {
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int32_t pending = Pending();
      if (pending != 0 || std::chrono::steady_clock::now() >= end) return pending;
      bool readable = false;
      SocketSelect(Socket, &readable, nullptr, nullptr, 100);
    }
  }

  TSocket Socket = kInvalidSocket;

 private:
  TSSLHandle Context = nullptr;
  TSSLHandle Session = nullptr;
  std::string Buffered;
  std::thread Watch;
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Done = false;
  std::atomic<bool> Fired = false;
};

// Connects to a trusted server by the name its certificate carries.
void ConnectVerified(TClient& client, uint16_t port) {
  ASSERT_TRUE(client.Open(port));
  ASSERT_EQ(client.SetHostName("localhost"), 1);
  ASSERT_GT(client.Connect(), 0);
}

// A loopback listener that takes one connection and hands it to `serve` on its own thread.
class TPeer {
 public:
  explicit TPeer(std::function<void(TSocket)> serve) {
    Listener = SocketCreateTcp();
    EXPECT_NE(Listener, kInvalidSocket);
    EXPECT_EQ(SocketBind(Listener, {kLoopbackAddress, 0}), 0);
    EXPECT_EQ(SocketListen(Listener, 1), 0);
    TSocketAddress at;
    EXPECT_EQ(SocketLocalAddress(Listener, at), 0);
    Port = at.Port;
    Thread = std::thread([this, serve = std::move(serve)] {
      bool ready = false;
      if (SocketSelect(Listener, &ready, nullptr, nullptr, kPeerTimeoutMs) <= 0 || !ready) return;
      TSocket peer = SocketAccept(Listener);
      if (peer == kInvalidSocket) return;
      SocketSetOption(peer, TSocketOption::ReceiveTimeout, kPeerTimeoutMs);
      serve(peer);
      SocketClose(peer);
    });
  }
  ~TPeer() {
    Wait();
    SocketClose(Listener);
  }
  // Until the peer is done with its connection.
  void Wait() {
    if (Thread.joinable()) Thread.join();
  }

  uint16_t Port = 0;

 private:
  TSocket Listener;
  std::thread Thread;
};

// Reads until the client leaves.
void DrainUntilClosed(TSocket peer) {
  char buf[4096];
  while (SocketRecv(peer, buf, sizeof buf, 0) > 0) {
  }
}

// A TLS server with the good certificate that sends "bye\n" and then either closes the
// connection at once, without a close notification, or reads the client's close
// notification and waits for the client to leave, never sending its own.
class TTlsPeer {
 public:
  enum TEnd { CloseAtOnce, ReadCloseNotify };

  explicit TTlsPeer(TEnd end) : Peer([this, end](TSocket s) { Serve(s, end); }) {}

  uint16_t Port() const { return Peer.Port; }
  // Whether a close notification came; known once the client has left.
  bool GotCloseNotify() {
    Peer.Wait();
    return CloseNotify;
  }

 private:
  void Serve(TSocket s, TEnd end) {
    std::string dir = Setting("TARVELO_TLS_DIR");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate_file(ctx, (dir + "/good.crt").c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/good.key").c_str(), SSL_FILETYPE_PEM) == 1) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, static_cast<int>(s));
      if (SSL_accept(ssl) == 1 && SSL_write(ssl, "bye\n", 4) == 4 && end == ReadCloseNotify) {
        char c;
        int r = SSL_read(ssl, &c, 1);
        CloseNotify = r == 0 && SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
        DrainUntilClosed(s);
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  bool CloseNotify = false;  // written by the peer's thread before Wait returns
  TPeer Peer;
};

TEST(OpenSSLEngine, HandshakeSucceedsOnlyWhenTheServerIsVerified) {
  struct TCase {
    const char* Server;
    const char* Host;  // null: no name is ever stored
    bool Verified;
  };
  const TCase cases[] = {
      {"GOOD", "localhost", true},
      {"TLS12", "localhost", true},
      {"TLS13", "localhost", true},
      {"WRONGNAME", "wrong.example", true},  // the name that certificate does carry
      {"WRONGNAME", "localhost", false},
      {"EXPIRED", "localhost", false},
      {"UNTRUSTED", "localhost", false},
      {"UNKNOWNCA", "localhost", false},
      {"GOOD", "127.0.0.1", false},  // the certificate names no address
      {"GOOD", nullptr, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Server) + " as " + (c.Host ? c.Host : "(no name)"));
    TClient client;
    ASSERT_TRUE(client.Open(ServerPort(c.Server)));
    if (c.Host) {
      ASSERT_EQ(client.SetHostName(c.Host), 1);
    } else {
      EXPECT_EQ(client.SetHostName(nullptr), 0);
      EXPECT_EQ(client.SetHostName(""), 0);
    }
    if (c.Verified) {
      ASSERT_GT(client.Connect(), 0);
      EXPECT_EQ(client.Write("ping\n"), 5);
      EXPECT_EQ(client.ReadLine(), "gnip\n");
      EXPECT_EQ(client.Shutdown(), 1);
    } else {
      EXPECT_LE(client.Connect(), 0);
      // Nothing goes over a session that was not verified.
      char buf[16];
      EXPECT_LE(client.Write("ping\n"), 0);
      EXPECT_LT(client.Read(buf, sizeof buf), 0);
      EXPECT_LT(client.Pending(), 0);
    }
  }
}

TEST(OpenSSLEngine, RoundTripsOnOneSessionKeepEveryByte) {
  TClient client;
  ConnectVerified(client, ServerPort("GOOD"));
  for (const std::string line : {"a", "hello world", "0123456789"}) {
    ASSERT_EQ(client.Write(line + "\n"), static_cast<int32_t>(line.size() + 1));
    EXPECT_EQ(client.ReadLine(), Reversed(line) + "\n");
  }
  // One write of many records' worth: all of it goes out, and the replies come back in order.
  std::string block;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 4000; ++j) block += static_cast<char>('A' + (i + j * 7) % 26);
    block += '\n';
  }
  ASSERT_EQ(client.Write(block), static_cast<int32_t>(block.size()));
  for (size_t at = 0; at < block.size(); at += 4001) {
    EXPECT_EQ(client.ReadLine(), Reversed(block.substr(at, 4000)) + "\n") << "line at " << at;
  }
}

TEST(OpenSSLEngine, PendingAndPeekShowDataWithoutTakingIt) {
  // TLS 1.3 servers send session tickets after the handshake: records with no data in them.
  TClient client;
  ConnectVerified(client, ServerPort("TLS13"));
  bool readable = false;
  SocketSelect(client.Socket, &readable, nullptr, nullptr, 2000);
  EXPECT_EQ(client.Pending(), 0);

  ASSERT_EQ(client.Write("peek\n"), 5);
  int32_t pending = client.WaitPending();
  ASSERT_GT(pending, 0);
  ASSERT_LE(pending, 5);
  char buf[16];
  int32_t peeked = client.Peek(buf, sizeof buf);
  ASSERT_GT(peeked, 0);
  EXPECT_EQ(std::string(buf, peeked), std::string("keep\n").substr(0, peeked));
  EXPECT_GE(client.Pending(), peeked);
  EXPECT_EQ(client.ReadLine(), "keep\n");
  EXPECT_EQ(client.Pending(), 0);
}

TEST(OpenSSLEngine, TheEndOfTheStreamReadsAsZero) {
  enum TWay { ServerCloseNotify, BothCloseNotify, TcpCloseOnly };
  struct TCase {
    const char* Name;
    TWay Way;
  };
  const TCase cases[] = {
      {"the server sends a close notification", ServerCloseNotify},
      {"we shut down and the server answers", BothCloseNotify},
      {"the server closes without a close notification", TcpCloseOnly},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TClient client;
    if (c.Way == TcpCloseOnly) {
      TTlsPeer peer(TTlsPeer::CloseAtOnce);
      ConnectVerified(client, peer.Port());
      EXPECT_EQ(client.ReadLine(), "bye\n");
    } else {
      ConnectVerified(client, ServerPort("GOOD"));
      if (c.Way == BothCloseNotify) {
        EXPECT_EQ(client.Shutdown(), 1);
      } else {
        ASSERT_EQ(client.Write("CLOSE\n"), 6);
      }
    }
    char buf[16];
    EXPECT_EQ(client.Read(buf, sizeof buf), 0);
    EXPECT_EQ(client.Peek(buf, sizeof buf), 0);
    EXPECT_LT(client.Pending(), 0);
  }
}

TEST(OpenSSLEngine, ShutdownSendsCloseNotifyWithoutWaitingForTheAnswer) {
  // The peer never answers the close notification, so a shutdown that waited for the answer
  // would wait until the watch of the client ends it.
  TTlsPeer peer(TTlsPeer::ReadCloseNotify);
  {
    TClient client;
    ConnectVerified(client, peer.Port());
    EXPECT_EQ(client.ReadLine(), "bye\n");
    EXPECT_EQ(client.Shutdown(), 1);
  }
  EXPECT_TRUE(peer.GotCloseNotify());
}

TEST(OpenSSLEngine, HandshakeWithAPeerThatDoesNotSpeakTLSFails) {
  struct TCase {
    const char* Name;
    std::string Reply;
    bool CloseAtOnce;
  };
  const TCase cases[] = {
      {"answers in plain text", "HTTP/1.0 400 Bad Request\r\n\r\n", false},
      {"closes at once", "", true},
      // A record header that promises more than ever comes.
      {"sends half a record", std::string("\x16\x03\x03\x40\x00", 5), false},
      {"never answers", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPeer peer([&c](TSocket s) {
      if (!c.Reply.empty()) SocketSend(s, c.Reply.data(), static_cast<int>(c.Reply.size()));
      if (!c.CloseAtOnce) DrainUntilClosed(s);
    });
    TClient client;
    ASSERT_TRUE(client.Open(peer.Port));
    ASSERT_EQ(client.SetHostName("localhost"), 1);
    // Returns by the engine's own handshake limit when the peer stays silent.
    EXPECT_LE(client.Connect(), 0);
  }
}

}  // namespace
