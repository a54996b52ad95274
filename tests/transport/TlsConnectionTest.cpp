// TLS on the connection against real TLS servers (openssl s_server, each line answered
// reversed) whose certificates come from a test CA that only this program trusts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/transport/FSSockets.h"
#include "platform/os/Text.h"
#include "tests/support/ScriptServer.h"
#include "tests/support/TestTrust.h"

namespace {

std::u16string Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) ADD_FAILURE() << name << " is not set: run under tests/tls/with-tls-servers";
  return AsciiToText(value ? value : "");
}

class Tls : public ::testing::Test {
 protected:
  // One trust object serves the whole suite, and the client connections are made while it exists.
  // It is deleted only after the last test.
  static void SetUpTestSuite() { trust = new TTestTrust(); }
  static void TearDownTestSuite() {
    delete trust;
    trust = nullptr;
  }
  // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to report
  // handshake errors that really come from the missing test CA.
  void SetUp() override { ASSERT_EQ(trust->Failure(), ""); }

  // The host is the name localhost, not the address, because that is what the good certificate
  // names. A test that wants another host calls SetHost after this.
  static void Aim(TFSTCPClient& c, const char* server) {
    c.SetHost(u"localhost");
    c.SetPort(Env(server));
  }
  static TTestTrust* trust;
};
TTestTrust* Tls::trust = nullptr;

TEST_F(Tls, TrustedServerOneHandshakePerConnection) {
  TFSTCPClient c;
  Aim(c, "TARVELO_TLS_GOOD_PORT");
  c.SetUseSSL(true);
  ASSERT_TRUE(c.Connect());
  ASSERT_NE(c.SSL(), nullptr);
  // The session pointer and the socket handle are noted once and compared after each further
  // Connect. A silent reconnect would change the connection behind them even if the echo still
  // worked.
  const TSSLClient* session = c.SSL();
  const TSocket handle = c.Socket().Handle();
  for (int i = 0; i < 5; ++i) {
    ASSERT_GT(c.SendLn("line " + std::to_string(i), "\n"), 0);
    EXPECT_EQ(c.ReadLn(10000, "\n"), std::to_string(i) + " enil");
    EXPECT_TRUE(c.Connect());  // kept alive: no second handshake
    EXPECT_EQ(c.SSL(), session);
    EXPECT_EQ(c.Socket().Handle(), handle);
  }
}

TEST_F(Tls, DecryptedBytesCountAsData) {
  TFSTCPClient c;
  Aim(c, "TARVELO_TLS_GOOD_PORT");
  c.SetUseSSL(true);
  ASSERT_TRUE(c.Connect());
  // One send carries three lines, the last ended by SendLn, so the answers "cba", "fed" and "ihg"
  // may arrive together. Waiting on the socket alone could then time out although data is there.
  ASSERT_GT(c.SendLn("abc\ndef\nghi", "\n"), 0);
  EXPECT_EQ(c.ReadLn(10000, "\n"), "cba");
  // The other lines may already sit decrypted in the session, with the socket quiet.
  std::string line;
  ASSERT_TRUE(c.ReceiveLn(line, 10000, "\n"));
  EXPECT_EQ(line, "fed");
  ASSERT_TRUE(c.ReceiveLn(line, 10000, "\n"));
  EXPECT_EQ(line, "ihg");
  char byte;
  ASSERT_GT(c.SendLn("xy", "\n"), 0);
  ASSERT_TRUE(c.WaitForData(10000));
  // Peeking must leave the byte in place: the 'y' seen here is still the first character of the
  // "yx" read below.
  EXPECT_EQ(c.PeekBuf(&byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(c.ReadLn(10000, "\n"), "yx");
}

TEST_F(Tls, ServerCloseEndsTheStream) {
  TFSTCPClient c;
  Aim(c, "TARVELO_TLS_GOOD_PORT");
  c.SetUseSSL(true);
  ASSERT_TRUE(c.Connect());
  ASSERT_GT(c.SendLn("CLOSE", "\n"), 0);
  // False alone could also mean that the time ran out. The 0 from ReceiveBuf below tells the two
  // apart, as it stands for an orderly end of the stream and not for an error.
  EXPECT_FALSE(c.WaitForData(10000));
  char buf[16];
  EXPECT_EQ(c.ReceiveBuf(buf, sizeof buf), 0);
}

TEST_F(Tls, UnverifiedServersAreRefused) {
  struct Case {
    const char* server;
    std::u16string host;
  };
  const Case cases[] = {
      {"TARVELO_TLS_WRONGNAME_PORT", u"localhost"},
      {"TARVELO_TLS_UNTRUSTED_PORT", u"localhost"},
      {"TARVELO_TLS_EXPIRED_PORT", u"localhost"},
      {"TARVELO_TLS_UNKNOWNCA_PORT", u"localhost"},
      // The certificate names localhost only; the address asked for must be checked.
      {"TARVELO_TLS_GOOD_PORT", u"127.0.0.1"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.server);
    TFSTCPClient c;
    Aim(c, t.server);
    // Replaces the localhost set by Aim, which matters for the last case: a good certificate,
    // reached under an address it does not name.
    c.SetHost(t.host);
    c.SetUseSSL(true);
    EXPECT_FALSE(c.Connect());
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.SSL(), nullptr);
    // After a refused handshake nothing may go out, least of all unencrypted, so sending reports
    // -1.
    EXPECT_EQ(c.SendBuf("x", 1), -1);
  }
}

TEST_F(Tls, SwitchedOnAndOffOverAnOpenConnection) {
  TFSTCPClient c;
  Aim(c, "TARVELO_TLS_GOOD_PORT");
  ASSERT_TRUE(c.Connect());
  c.SetUseSSL(true);  // the handshake runs now
  // SetUseSSL is called as a plain statement here, so the outcome of its handshake is read from
  // SSL() and Connected().
  ASSERT_NE(c.SSL(), nullptr);
  ASSERT_GT(c.SendLn("on", "\n"), 0);
  EXPECT_EQ(c.ReadLn(10000, "\n"), "no");
  // Switching off drops the session but keeps the socket open.
  c.SetUseSSL(false);
  EXPECT_EQ(c.SSL(), nullptr);
  EXPECT_TRUE(c.Connected());

  TFSTCPClient bad;
  Aim(bad, "TARVELO_TLS_WRONGNAME_PORT");
  ASSERT_TRUE(bad.Connect());
  bad.SetUseSSL(true);
  // A failed handshake closes the connection but leaves the setting on. The next Connect therefore
  // tries TLS again and fails, and does not fall back to plain text.
  EXPECT_FALSE(bad.Connected());
  EXPECT_TRUE(bad.UseSSL());
  EXPECT_FALSE(bad.Connect());  // fails the same way again
  EXPECT_FALSE(bad.Connected());
}

// The name checked is the host asked for, not the proxy's.
TEST_F(Tls, ThroughProxiesTheTargetNameIsChecked) {
  struct Case {
    const char* name;
    TFSProxyType type;
    const char* proxyPort;
    const char* server;
    bool ok;
  };
  const Case cases[] = {
      {"socks 5, trusted", ptSocks5, "TARVELO_SOCKS_PORT", "TARVELO_TLS_GOOD_PORT", true},
      {"http, trusted", ptHttp, "TARVELO_HTTP_PROXY_PORT", "TARVELO_TLS_GOOD_PORT", true},
      {"socks 5, wrong name", ptSocks5, "TARVELO_SOCKS_PORT", "TARVELO_TLS_WRONGNAME_PORT", false},
      {"http, wrong name", ptHttp, "TARVELO_HTTP_PROXY_PORT", "TARVELO_TLS_WRONGNAME_PORT", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TFSTCPClient c;
    TFSProxyInfo info;
    info.ProxyType = t.type;
    info.Host = u"127.0.0.1";
    info.Port = Env(t.proxyPort);
    c.Proxy().SetProxyInfo(info);
    Aim(c, t.server);
    c.SetUseSSL(true);
    // Fatal, because sending after an unexpected result would only add follow-on failures.
    ASSERT_EQ(c.Connect(), t.ok);
    EXPECT_EQ(c.Connected(), t.ok);
    if (t.ok) {
      ASSERT_GT(c.SendLn("via", "\n"), 0);
      EXPECT_EQ(c.ReadLn(10000, "\n"), "aiv");
    }
  }
}

TEST_F(Tls, ClientsOnManyThreads) {
  constexpr int kThreads = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Read once before the threads start, so that a missing variable is reported a single time and
  // from the main thread.
  const std::u16string port = Env("TARVELO_TLS_GOOD_PORT");
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      TFSTCPClient c;
      c.SetHost(u"localhost");
      c.SetPort(port);
      c.SetUseSSL(true);
      // A thread that fails just returns without counting, and the total at the end shows it.
      if (!c.Connect()) return;
      const std::string line = "thread" + std::to_string(t);
      if (c.SendLn(line, "\n") <= 0) return;
      // For thread 3 the line is "thread3" and the expected answer "3daerht", so an answer that
      // reached the wrong client would not match.
      if (c.ReadLn(20000, "\n") == std::string(line.rbegin(), line.rend())) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, kThreads);
}

}  // namespace
