// The proxy negotiator, byte for byte against scripted proxies.
#include <gtest/gtest.h>

#include <vector>

#include "net/transport/FSSocketConsts.h"
#include "net/transport/FSSockets.h"
#include "tests/support/ScriptServer.h"

namespace {

using namespace std::string_literals;

struct Proxied {
  Proxied(TFSProxyType type, const TScriptServer& proxy, std::u16string user = u"",
          std::u16string pass = u"") {
    TFSProxyInfo info;
    info.ProxyType = type;
    info.Host = u"127.0.0.1";
    info.Port = proxy.PortText();
    info.UserName = std::move(user);
    info.Password = std::move(pass);
    c.Proxy().SetProxyInfo(info);
    c.Socket().ConnectTimeout = 500;  // also the time allowed for each proxy reply
    c.OnConnect = [this](TObject*) { ++connects; };
    c.SetHost(u"target.example");
    c.SetPort(u"443");
  }
  TFSTCPClient c;
  int connects = 0;
};

TEST(HttpTunnel, RequestAndReplies) {
  struct Case {
    const char* name;
    std::u16string user, pass;
    std::string reply;
    bool ok;
    std::string request;
  };
  const std::string plain = "CONNECT target.example:443 HTTP/1.0\r\n\r\n";
  const std::vector<Case> cases = {
      {"established", u"", u"", "HTTP/1.0 200 Connection established\r\n\r\nTARGET", true, plain},
      {"with headers", u"", u"", "HTTP/1.1 200 OK\r\nVia: p\r\nX: y\r\n\r\nTARGET", true, plain},
      {"credentials", u"Aladdin", u"open sesame", "HTTP/1.0 200 OK\r\n\r\nTARGET", true,
       "CONNECT target.example:443 HTTP/1.0\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"407", u"", u"", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, plain},
      {"201 is no tunnel", u"", u"", "HTTP/1.1 201 Created\r\n\r\n", false, plain},
      {"no space", u"", u"", "HTTP/1.1-200\r\n\r\n", false, plain},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer proxy(TScript().ReadUntil("\r\n\r\n").Send(t.reply));
    Proxied p(ptHttp, proxy, t.user, t.pass);
    EXPECT_EQ(p.c.Connect(), t.ok);
    EXPECT_EQ(p.c.Connected(), t.ok);
    EXPECT_EQ(p.connects, t.ok ? 1 : 0);
    EXPECT_EQ(proxy.Received(), t.request);
    if (t.ok) {
      char buf[6];
      ASSERT_TRUE(p.c.WaitForData(2000));
      EXPECT_EQ(p.c.ReceiveBuf(buf, 6), 6);
      EXPECT_EQ(std::string(buf, 6), "TARGET");
    }
  }
}

TEST(HttpTunnel, SilentProxyAndLineBreaksInTheTarget) {
  TScriptServer silent(TScript().ReadUntil("\r\n\r\n"));
  Proxied p(ptHttp, silent);
  EXPECT_FALSE(p.c.Connect());
  EXPECT_FALSE(p.c.Connected());

  TScriptServer proxy(TScript().Pause(300));
  Proxied q(ptHttp, proxy);
  q.c.SetHost(u"target.example:443 HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /");
  EXPECT_FALSE(q.c.Connect());
  EXPECT_FALSE(q.c.Connected());
  EXPECT_EQ(proxy.Received(), "");
}

TEST(HttpTunnel, ProxyThatNeverEndsItsHeadIsCutOff) {
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += "X-Filler: 0123456789\r\n";
  TScriptServer proxy(TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.0 200 OK\r\n").Send(flood));
  Proxied p(ptHttp, proxy);
  EXPECT_TRUE(p.c.Connect());  // returns; what is left of the head stays in the stream
}

TEST(ExtractStatusCode, Digits) {
  EXPECT_EQ(ExtractStatusCode("HTTP/1.1 200 OK", 9), "200");
  EXPECT_EQ(ExtractStatusCode("HTTP/1.1 407", 9), "407");
  EXPECT_EQ(ExtractStatusCode("HTTP/1.1 abc", 9), "");
  EXPECT_EQ(ExtractStatusCode("x 12y3", 1), "12");
  EXPECT_EQ(ExtractStatusCode("x", 5), "");
}

const std::string kGreetingNoAuth = "\x05\x01\x00"s;
const std::string kRequest = "\x05\x01\x00\x03\x0e"s + "target.example" + "\x01\xbb"s;

TEST(Socks5, RequestsAndSuccessReplies) {
  struct Case {
    const char* name;
    std::u16string host, port;
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      {"IPv4 reply", u"target.host", u"80", "\x05\x01\x00\x03\x0btarget.host\x00\x50"s,
       "\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s},
      {"domain reply", u"target.host", u"80", "\x05\x01\x00\x03\x0btarget.host\x00\x50"s,
       "\x05\x00\x00\x03\x09proxy.com\x00\x50"s},
      {"IPv6 reply", u"target.host", u"80", "\x05\x01\x00\x03\x0btarget.host\x00\x50"s,
       "\x05\x00\x00\x04"s + std::string(18, '\x01')},
      {"service name port", u"target.host", u"http", "\x05\x01\x00\x03\x0btarget.host\x00\x00"s,
       "\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s},
      {"address sent as a name", u"10.0.0.1", u"8080",
       "\x05\x01\x00\x03\x08"s + "10.0.0.1\x1f\x90"s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer proxy(
        TScript().Read(3).Send("\x05\x00"s).Read(t.request.size()).Send(t.reply + "TARGET"));
    Proxied p(ptSocks5, proxy);
    p.c.SetHost(t.host);
    p.c.SetPort(t.port);
    ASSERT_TRUE(p.c.Connect());
    EXPECT_EQ(p.connects, 1);
    EXPECT_EQ(proxy.Received(), kGreetingNoAuth + t.request);
    char buf[6];  // the reply was consumed exactly: the target's bytes come next
    ASSERT_TRUE(p.c.WaitForData(2000));
    EXPECT_EQ(p.c.ReceiveBuf(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "TARGET");
  }
}

TEST(Socks5, Credentials) {
  TScriptServer proxy(TScript()
                          .Read(3)
                          .Send("\x05\x02"s)
                          .Read(13)
                          .Send("\x01\x00"s)
                          .Read(kRequest.size())
                          .Send("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s));
  Proxied p(ptSocks5, proxy, u"user", u"secret");
  EXPECT_TRUE(p.c.Connect());
  EXPECT_EQ(proxy.Received(), "\x05\x01\x02"s + "\x01\x04user\x06secret"s + kRequest);
}

TEST(Socks5, RefusalsRaise) {
  struct Case {
    const char* name;
    std::u16string user;
    TScript script;
    std::u16string message;
  };
  const std::vector<Case> cases = {
      {"no acceptable method", u"", TScript().Read(3).Send("\x05\xff"s), sSocksInvalidMethod},
      {"method not offered", u"", TScript().Read(3).Send("\x05\x02"s), sSocksInvalidMethod},
      {"bad credentials", u"user", TScript().Read(3).Send("\x05\x02"s).Read(13).Send("\x01\x01"s),
       sSocksAuthError},
      {"code 1", u"",
       TScript().Read(3).Send("\x05\x00"s).Read(kRequest.size()).Send("\x05\x01\x00\x01\x00"s),
       u"General SOCKS server failure."},
      {"code 5", u"",
       TScript().Read(3).Send("\x05\x00"s).Read(kRequest.size()).Send("\x05\x05\x00\x01\x00"s),
       u"Connection refused."},
      {"code 8", u"",
       TScript().Read(3).Send("\x05\x00"s).Read(kRequest.size()).Send("\x05\x08\x00\x01\x00"s),
       u"Address type not supported."},
      {"code 9", u"",
       TScript().Read(3).Send("\x05\x00"s).Read(kRequest.size()).Send("\x05\x09\x00\x01\x00"s),
       u"Unknown socks error."},
      {"no reply", u"", TScript().Read(3), u"timeout"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer proxy(t.script);
    Proxied p(ptSocks5, proxy, t.user, u"secret");
    try {
      p.c.Connect();
      ADD_FAILURE() << "no exception";
    } catch (const ESocksProxyError& e) {
      EXPECT_EQ(e.Message, t.message);
    }
    EXPECT_FALSE(p.c.Connected());  // the refused negotiation closed the socket
    EXPECT_FALSE(p.c.Socket().Active());
    EXPECT_EQ(p.connects, 0);
  }
}

TEST(Socks5, ShortAndSplitReplies) {
  {
    SCOPED_TRACE("closed after one byte");
    TScriptServer proxy(TScript().Read(3).Send("\x05"s).Close());
    Proxied p(ptSocks5, proxy);
    EXPECT_FALSE(p.c.Connect());
    EXPECT_FALSE(p.c.Connected());
  }
  {
    SCOPED_TRACE("reply in three segments");
    TScriptServer proxy(TScript()
                            .Read(3)
                            .Send("\x05"s)
                            .Pause(50)
                            .Send("\x00"s)
                            .Read(kRequest.size())
                            .Send("\x05\x00\x00"s)
                            .Pause(50)
                            .Send("\x01\x7f\x00"s)
                            .Pause(50)
                            .Send("\x00\x01\x12\x34OK"s));
    Proxied p(ptSocks5, proxy);
    ASSERT_TRUE(p.c.Connect());
    char buf[2];
    ASSERT_TRUE(p.c.WaitForData(2000));
    EXPECT_EQ(p.c.ReceiveBuf(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "OK");
  }
}

TEST(Socks5, OverlongValuesAreRefusedBeforeAnyTraffic) {
  const std::u16string longText(256, u'a');
  struct Case {
    const char* name;
    std::u16string host, user, pass;
  };
  const std::vector<Case> cases = {
      {"host", longText, u"", u""},
      {"user", u"h", longText, u"p"},
      {"password", u"h", u"u", longText},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer proxy(TScript().Pause(200));
    Proxied p(ptSocks5, proxy, t.user, t.pass);
    p.c.SetHost(t.host);
    EXPECT_THROW(p.c.Connect(), ESocksProxyError);
    EXPECT_FALSE(p.c.Connected());
    EXPECT_EQ(proxy.Accepted(), 0);
  }
  // 255 bytes still fit.
  TScriptServer proxy(TScript()
                          .Read(3)
                          .Send("\x05\x00"s)
                          .Read(7 + 255)
                          .Send("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s));
  Proxied p(ptSocks5, proxy);
  p.c.SetHost(std::u16string(255, u'b'));
  EXPECT_TRUE(p.c.Connect());
}

TEST(Proxy, UnknownTypeFailsWithoutTraffic) {
  TScriptServer proxy(TScript().Pause(200));
  Proxied p(TFSProxyType(3), proxy);
  EXPECT_FALSE(p.c.Connect());
  EXPECT_FALSE(p.c.Connected());
  EXPECT_EQ(proxy.Accepted(), 0);
  EXPECT_TRUE(p.c.UsesProxy());
  EXPECT_FALSE(p.c.UsesHttpProxy());
}

TEST(Proxy, DefaultsAreDirect) {
  TFSTCPClient c;
  EXPECT_FALSE(c.UsesProxy());
  EXPECT_EQ(c.Proxy().ProxyType, ptDirect);
  EXPECT_EQ(DefaultProxyInfo().ProxyType, ptDirect);
}

}  // namespace
