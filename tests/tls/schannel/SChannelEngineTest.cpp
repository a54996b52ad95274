// SSL.dll against real `openssl s_server -rev` peers (started by with-tls-servers) and
// against scripted loopback peers that do not speak TLS.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Socket.h"
#include "tests/support/TestTrust.h"
#include "tls/SSLTable.h"

namespace {

TSSLTable gTable{};
TSSLHandle gContext = nullptr;

uint16_t PortOf(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : static_cast<uint16_t>(std::atoi(value));
}

// Loads the engine, and trusts the run's test CA in this Wine prefix only for as long as the
// program runs.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    trust_ = std::make_unique<TTestTrust>();
    ASSERT_EQ(trust_->Failure(), "");
    library_ = LoadLibraryW(L"SSL.dll");
    ASSERT_NE(library_, nullptr);
    auto create = reinterpret_cast<TCreateSSLInterface>(
        reinterpret_cast<void*>(GetProcAddress(library_, "CreateSSLInterface")));
    ASSERT_NE(create, nullptr);
    create(&gTable);
    ASSERT_GT(gTable.LibraryInit(), 0);
    gContext = gTable.ContextNew(gTable.ClientMethod());
    ASSERT_NE(gContext, nullptr);
  }

  void TearDown() override {
    if (gContext != nullptr) gTable.ContextFree(gContext);
    if (library_ != nullptr) FreeLibrary(library_);
    trust_.reset();
  }

 private:
  std::unique_ptr<TTestTrust> trust_;
  HMODULE library_ = nullptr;
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Waits at most this long for any one answer, so a fault fails instead of hanging.
constexpr int32_t kWaitMs = 10000;

bool SendAll(TSocket s, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const int n = SocketSend(s, data.data() + sent, static_cast<int>(data.size() - sent));
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// A listener on 127.0.0.1 at a port the system picks.
TSocket Listen(uint16_t& port) {
  TSocket listener = SocketCreateTcp();
  EXPECT_EQ(SocketBind(listener, {kLoopbackAddress, 0}), 0);
  EXPECT_EQ(SocketListen(listener, 1), 0);
  TSocketAddress at;
  EXPECT_EQ(SocketLocalAddress(listener, at), 0);
  port = at.Port;
  return listener;
}

TSocket AcceptOne(TSocket listener) {
  bool readable = false;
  if (SocketSelect(listener, &readable, nullptr, nullptr, 2 * kWaitMs) != 1) return kInvalidSocket;
  TSocket c = SocketAccept(listener);
  if (c != kInvalidSocket) {
    SocketSetOption(c, TSocketOption::ReceiveTimeout, 3 * kWaitMs);
    SocketSetOption(c, TSocketOption::SendTimeout, 3 * kWaitMs);
  }
  return c;
}

// One engine session over a fresh TCP connection to a 127.0.0.1 port.
class Client {
 public:
  explicit Client(uint16_t port) {
    socket_ = SocketCreateTcp();
    EXPECT_NE(socket_, kInvalidSocket);
    EXPECT_EQ(SocketConnect(socket_, {kLoopbackAddress, port}), 0) << "port " << port;
    SocketSetOption(socket_, TSocketOption::ReceiveTimeout, kWaitMs);
    SocketSetOption(socket_, TSocketOption::SendTimeout, kWaitMs);
    session_ = gTable.SessionNew(gContext);
    EXPECT_NE(session_, nullptr);
    EXPECT_EQ(gTable.SessionSetSocket(session_, socket_), 1);
  }
  ~Client() {
    gTable.SessionFree(session_);
    SocketClose(socket_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TSSLHandle Session() const { return session_; }

  int32_t Connect(const char* host) {
    EXPECT_EQ(gTable.SessionSetHostName(session_, host), 1);
    return gTable.SessionConnect(session_);
  }
  int32_t Write(const std::string& data) {
    return gTable.SessionWrite(session_, data.data(), static_cast<int32_t>(data.size()));
  }
  int32_t Read(char* buf, int32_t count) { return gTable.SessionRead(session_, buf, count); }
  int32_t Peek(char* buf, int32_t count) { return gTable.SessionPeek(session_, buf, count); }
  int32_t Pending() { return gTable.SessionPending(session_); }

  // Reads through the next line feed; what came before the end when the stream ends.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (line.size() < 100000 && Read(&c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  // Pending, asked again as the socket shows more, until it reports data or the end.
  int32_t PendingAfterArrival() {
    int32_t pending = Pending();
    for (int i = 0; i < 20 && pending == 0; ++i) {
      bool readable = false;
      SocketSelect(socket_, &readable, nullptr, nullptr, kWaitMs / 20);
      pending = Pending();
    }
    return pending;
  }

 private:
  TSocket socket_ = kInvalidSocket;
  TSSLHandle session_ = nullptr;
};

std::string Reversed(std::string line) { return std::string(line.rbegin(), line.rend()); }

// Writes each line and expects it back reversed, on the one session.
void ExpectRoundTrips(Client& client, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    ASSERT_EQ(client.Write(line + "\n"), static_cast<int32_t>(line.size() + 1));
    EXPECT_EQ(client.ReadLine(), Reversed(line) + "\n") << "line of " << line.size();
  }
}

TEST(SChannelEngine, TrustedServerAnswersLinesOnOneSession) {
  Client client(PortOf("TARVELO_TLS_GOOD_PORT"));
  ASSERT_GT(client.Connect("localhost"), 0);
  ExpectRoundTrips(client, {"hello", "x", "tarvelo downloader", std::string(5000, 'a') + "z"});

  // One write longer than a record goes out as several; the answers come in many records.
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  ASSERT_EQ(client.Write(burst), static_cast<int32_t>(burst.size()));
  for (int i = 0; i < 300; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(90, '.');
    ASSERT_EQ(client.ReadLine(), Reversed(line) + "\n") << "line " << i;
  }
  EXPECT_GT(gTable.SessionShutdown(client.Session()), 0);
}

TEST(SChannelEngine, PeekLeavesBytesForRead) {
  Client client(PortOf("TARVELO_TLS_GOOD_PORT"));
  ASSERT_GT(client.Connect("localhost"), 0);
  ASSERT_EQ(client.Write("abcdef\n"), 7);

  char first[16] = {};
  const int32_t peeked = client.Peek(first, sizeof first);
  ASSERT_GT(peeked, 0);
  EXPECT_EQ(std::string(first, peeked), std::string("fedcba\n").substr(0, peeked));
  char again[16] = {};
  ASSERT_GE(client.Peek(again, sizeof again), peeked);
  EXPECT_EQ(std::string(again, peeked), std::string(first, peeked));
  EXPECT_GE(client.Pending(), peeked);

  char two[2] = {};
  ASSERT_EQ(client.Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "fe");
  EXPECT_EQ(client.ReadLine(), "dcba\n");
}

TEST(SChannelEngine, PendingCountsRecordsThatHaveArrived) {
  Client client(PortOf("TARVELO_TLS_GOOD_PORT"));
  ASSERT_GT(client.Connect("localhost"), 0);
  EXPECT_EQ(client.Pending(), 0);

  ASSERT_EQ(client.Write("pending\n"), 8);
  EXPECT_EQ(client.PendingAfterArrival(), 8);
  char buf[32] = {};
  ASSERT_EQ(client.Read(buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "gnidnep\n");
  EXPECT_EQ(client.Pending(), 0);
}

TEST(SChannelEngine, Tls12OnlyServer) {
  Client client(PortOf("TARVELO_TLS_TLS12_PORT"));
  ASSERT_GT(client.Connect("localhost"), 0);
  ExpectRoundTrips(client, {"twelve", "one more"});
}

// Wine 8 has no TLS 1.3 while current Windows has it: whichever it is, the call returns, and a
// session it reports as open must work.
TEST(SChannelEngine, Tls13OnlyServerEitherWorksOrFails) {
  Client client(PortOf("TARVELO_TLS_TLS13_PORT"));
  const int32_t connected = client.Connect("localhost");
  ::testing::Test::RecordProperty("tls13_connect", connected);
  if (connected > 0) {
    ExpectRoundTrips(client, {"thirteen"});
  } else {
    EXPECT_LE(client.Write("thirteen\n"), 0);
  }
}

struct Rejected {
  const char* name;
  const char* portVariable;
  const char* host;
};

TEST(SChannelEngine, UnverifiedServersAreRefused) {
  const Rejected cases[] = {
      {"names another host", "TARVELO_TLS_WRONGNAME_PORT", "localhost"},
      {"self-signed", "TARVELO_TLS_UNTRUSTED_PORT", "localhost"},
      {"from a CA nobody trusts", "TARVELO_TLS_UNKNOWNCA_PORT", "localhost"},
      {"expired", "TARVELO_TLS_EXPIRED_PORT", "localhost"},
      {"good certificate, other host asked for", "TARVELO_TLS_GOOD_PORT", "wrong.example"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(PortOf(c.portVariable));
    EXPECT_LE(client.Connect(c.host), 0);
    // Nothing may travel over a session that failed its check.
    EXPECT_LE(client.Write("secret\n"), 0);
    char buf[8];
    EXPECT_LT(client.Read(buf, sizeof buf), 0);
  }
}

// A loopback peer that accepts one connection, waits for the client's first bytes unless it
// closes at once, sends its reply and then holds the connection until the client closes it.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string reply, bool closeAtOnce) {
    listener_ = Listen(port_);
    thread_ = std::thread([this, reply, closeAtOnce] { Serve(reply, closeAtOnce); });
  }
  ~ScriptedPeer() {
    Finish();
    SocketClose(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t Port() const { return port_; }
  // Waits for the peer to end (the client must have closed) and gives what it received.
  size_t Finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve(const std::string& reply, bool closeAtOnce) {
    TSocket c = AcceptOne(listener_);
    if (c == kInvalidSocket) return;
    char buf[4096];
    int n = 0;
    if (!closeAtOnce && (n = SocketRecv(c, buf, sizeof buf, 0)) > 0) {
      received_ += n;
      SendAll(c, reply);
      while ((n = SocketRecv(c, buf, sizeof buf, 0)) > 0) received_ += n;
    }
    SocketClose(c);
  }

  TSocket listener_ = kInvalidSocket;
  uint16_t port_ = 0;
  size_t received_ = 0;
  std::thread thread_;
};

// Forwards bytes between one client and a server port. The client's side stays open after the
// server closed, so only the TLS close notification can end the stream, until the relay is
// cut: that closes the connection without any TLS goodbye.
class Relay {
 public:
  explicit Relay(uint16_t serverPort) {
    listener_ = Listen(port_);
    thread_ = std::thread([this, serverPort] { Run(serverPort); });
  }
  ~Relay() {
    Cut();
    SocketClose(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t Port() const { return port_; }
  void Cut() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(uint16_t serverPort) {
    TSocket client = AcceptOne(listener_);
    if (client == kInvalidSocket) return;
    TSocket server = SocketCreateTcp();
    if (SocketConnect(server, {kLoopbackAddress, serverPort}) == 0) {
      // Each round waits at most 20 ms, so this ends within two minutes even if never cut.
      for (int i = 0; i < 6000 && !stop_ && Forward(client, server) && Forward(server, client);
           ++i) {
      }
    }
    SocketClose(server);
    for (int i = 0; i < 6000 && !stop_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SocketClose(client);
  }
  // Passes on what has arrived; false once the sender closed or a socket failed.
  static bool Forward(TSocket from, TSocket to) {
    bool readable = false;
    if (SocketSelect(from, &readable, nullptr, nullptr, 10) < 0) return false;
    if (!readable) return true;
    char buf[16384];
    const int n = SocketRecv(from, buf, sizeof buf, 0);
    return n > 0 && SendAll(to, std::string(buf, n));
  }

  TSocket listener_ = kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Ending {
  const char* name;
  bool notify;  // s_server sends a close notification after "CLOSE"; else the relay is cut
  bool pendingFirst;
};

TEST(SChannelEngine, TheServersEndFollowsItsData) {
  const Ending cases[] = {
      {"close notification, seen by Read", true, false},
      {"close notification, seen by Pending", true, true},
      {"connection cut, seen by Read", false, false},
      {"connection cut, seen by Pending", false, true},
  };
  for (const Ending& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(PortOf("TARVELO_TLS_GOOD_PORT"));
    Client client(relay.Port());
    ASSERT_GT(client.Connect("localhost"), 0);
    if (c.notify) {
      ASSERT_EQ(client.Write("last\nCLOSE\n"), 11);
      EXPECT_EQ(client.ReadLine(), "tsal\n");
    } else {
      ExpectRoundTrips(client, {"last"});
      relay.Cut();
    }
    char buf[8];
    if (c.pendingFirst) {
      EXPECT_LT(client.PendingAfterArrival(), 0);
    }
    EXPECT_EQ(client.Read(buf, sizeof buf), 0);
    EXPECT_EQ(client.Peek(buf, sizeof buf), 0);
    EXPECT_LT(client.Pending(), 0);
    EXPECT_LE(client.Write("more\n"), 0);
  }
}

struct Misbehaving {
  const char* name;
  std::string reply;
  bool closeAtOnce;
};

TEST(SChannelEngine, PeersThatDoNotSpeakTlsFailTheHandshake) {
  const Misbehaving cases[] = {
      {"answers in plain text", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false},
      // A record header claiming 64 KB, then far more bytes than any record may hold.
      {"oversized record", std::string("\x16\x03\x03\xff\xff", 5) + std::string(256 * 1024, 'A'),
       false},
      {"stays silent", "", false},
      {"closes at once", "", true},
  };
  for (const Misbehaving& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply, c.closeAtOnce);
    Client client(peer.Port());
    EXPECT_LE(client.Connect("localhost"), 0);
    EXPECT_LE(client.Write("secret\n"), 0);
  }
}

TEST(SChannelEngine, NoHandshakeWithoutAHostName) {
  ScriptedPeer peer("", false);
  {
    Client client(peer.Port());
    EXPECT_EQ(gTable.SessionSetHostName(client.Session(), ""), 0);
    EXPECT_EQ(gTable.SessionSetHostName(client.Session(), nullptr), 0);
    EXPECT_LE(gTable.SessionConnect(client.Session()), 0);
  }
  // Not even a client hello went out.
  EXPECT_EQ(peer.Finish(), 0u);
}

}  // namespace
