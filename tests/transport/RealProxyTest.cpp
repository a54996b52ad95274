// Through real proxies (microsocks for SOCKS 5, tinyproxy for HTTP CONNECT), started by the
// with-proxies script, to an echo server of our own on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/transport/FSSocketConsts.h"
#include "net/transport/FSSockets.h"
#include "platform/os/Text.h"
#include "tests/support/ScriptServer.h"

namespace {

// An unset variable records a failure but does not stop the test: the caller carries on with empty
// text, so later failures in the same test may only follow from this one.
std::u16string Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) ADD_FAILURE() << name << " is not set: run under tests/transport/with-proxies";
  return AsciiToText(value ? value : "");
}

// A client already pointed at a proxy on loopback. The OnConnect handler holds this, so the object
// must stay where it was built; a copy would go on counting into the first one.
struct Through {
  Through(TFSProxyType type, const char* portVar, std::u16string user = u"",
          std::u16string pass = u"") {
    TFSProxyInfo info;
    info.ProxyType = type;
    info.Host = u"127.0.0.1";
    info.Port = Env(portVar);
    info.UserName = std::move(user);
    info.Password = std::move(pass);
    c.Proxy().SetProxyInfo(info);
    c.OnConnect = [this](TObject*) { ++connects; };
  }
  TFSTCPClient c;
  int connects = 0;
};

void ExpectEcho(TFSTCPClient& c) {
  // 23 characters and the two bytes of the default line ending make 25. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  ASSERT_EQ(c.SendLn("hello through the proxy"), 25);
  EXPECT_EQ(c.ReadLn(5000), "hello through the proxy");
}

TEST(RealProxy, TunnelsReachTheTarget) {
  struct Case {
    const char* name;
    TFSProxyType type;
    const char* portVar;
    bool auth;
    std::u16string host;
  };
  const Case cases[] = {
      {"socks 5", ptSocks5, "TARVELO_SOCKS_PORT", false, u"127.0.0.1"},
      {"socks 5, name resolved by the proxy", ptSocks5, "TARVELO_SOCKS_PORT", false, u"localhost"},
      {"socks 5 with password", ptSocks5, "TARVELO_SOCKS_AUTH_PORT", true, u"127.0.0.1"},
      {"http connect", ptHttp, "TARVELO_HTTP_PROXY_PORT", false, u"127.0.0.1"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case gets its own echo server. It is declared before the client, so the client is
    // destroyed first.
    TScriptServer target(TScript().Echo());
    Through p(t.type, t.portVar, t.auth ? u"tarvelo" : u"",
              t.auth ? Env("TARVELO_SOCKS_PASSWORD") : u"");
    p.c.SetHost(t.host);
    p.c.SetPort(target.PortText());
    ASSERT_TRUE(p.c.Connect());
    // Reaching the proxy and then the target through it must count as one connection, not two.
    EXPECT_EQ(p.connects, 1);
    EXPECT_TRUE(p.c.UsesProxy());
    ExpectEcho(p.c);
  }
}

TEST(RealProxy, SocksRefusals) {
  struct Case {
    const char* name;
    const char* portVar;
    std::u16string user, pass;
    bool targetListens;
    std::u16string message;
  };
  const Case cases[] = {
      {"wrong password", "TARVELO_SOCKS_AUTH_PORT", u"tarvelo", u"wrong", true, sSocksAuthError},
      {"no credentials offered", "TARVELO_SOCKS_AUTH_PORT", u"", u"", true, sSocksInvalidMethod},
      {"target refuses", "TARVELO_SOCKS_PORT", u"", u"", false, sSocksConnectionRefused},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer target(TScript().Echo());
    Through p(ptSocks5, t.portVar, t.user, t.pass);
    p.c.SetHost(u"127.0.0.1");
    // With targetListens false the proxy itself is reachable and only its onward connection fails,
    // so the error has to come from the proxy's reply.
    p.c.SetPort(t.targetListens ? target.PortText() : IntToText(ClosedPort()));
    try {
      p.c.Connect();
      // Only ESocksProxyError is caught below; an exception of another type leaves the test body
      // and fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const ESocksProxyError& e) {
      EXPECT_EQ(e.Message, t.message);
    }
    // OnConnect must stay silent, although the connection to the proxy itself was made.
    EXPECT_EQ(p.connects, 0);
  }
}

TEST(RealProxy, HttpProxyRefusesAnUnreachableTarget) {
  Through p(ptHttp, "TARVELO_HTTP_PROXY_PORT");
  p.c.SetHost(u"127.0.0.1");
  p.c.SetPort(IntToText(ClosedPort()));
  // A refusal by an HTTP proxy comes back as false, where a SOCKS refusal throws.
  EXPECT_FALSE(p.c.Connect());
  EXPECT_FALSE(p.c.Connected());
}

}  // namespace
