// The TCP client against scripted loopback servers: line reading, stream sending, host and
// port changes, failed connects and TLS switched on over connections that cannot carry it.
#include "net/transport/FSSockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/os/Stream.h"
#include "tests/support/ScriptServer.h"

namespace {

struct Client {
  explicit Client(const TScriptServer& server) {
    c.SetHost(u"127.0.0.1");
    c.SetPort(server.PortText());
  }
  TFSTCPClient c;
};

struct LineCase {
  const char* name;
  TScript script;
  int32_t timeout;
  bool found;
  std::string line;
  std::string next;  // what the following ReadLn gives
};

TEST(ReceiveLn, Cases) {
  const std::string longLine(1000, 'x');
  const std::vector<LineCase> cases = {
      {"one piece", TScript().Send("HTTP/1.1 200 OK\r\nDate: x\r\n"), 2000, true, "HTTP/1.1 200 OK",
       "Date: x"},
      {"long line", TScript().Send(longLine + "\r\nend\r\n"), 2000, true, longLine, "end"},
      {"CRLF split after CR", TScript().Send("abc\r").Pause(100).Send("\ndef\r\n"), 2000, true,
       "abc", "def"},
      {"lone CR readable",
       TScript().Send("abc").Pause(100).Send("\r").Pause(100).Send("\nnext\r\n"), 2000, true, "abc",
       "next"},
      {"bare CR is data", TScript().Send("a").Pause(100).Send("\r").Pause(100).Send("b\r\nc\r\n"),
       2000, true, "a\rb", "c"},
      // A byte 0 ends the line's text; the terminator still ends the line.
      {"byte 0 ends the text", TScript().Send(std::string("ab\0cd\r\nnext\r\n", 13)), 2000, true,
       "ab", "next"},
      {"terminator split after each byte",
       TScript().Send("x\r").Pause(50).Send("\n").Pause(50).Send("y\r\n"), 2000, true, "x", "y"},
      {"peer closes mid-line", TScript().Send("partial").Pause(50).Close(), 2000, false, "partial",
       ""},
      {"nothing within time-out 0", TScript().Pause(300).Send("late\r\n"), 0, false, "", ""},
  };
  for (const LineCase& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer server(t.script);
    Client client(server);
    ASSERT_TRUE(client.c.Connect());
    std::string line = "stale";
    EXPECT_EQ(client.c.ReceiveLn(line, t.timeout), t.found);
    EXPECT_EQ(line, t.line);
    if (!t.next.empty()) {
      EXPECT_EQ(client.c.ReadLn(2000), t.next);
    }
  }
}

// Lines and blocks come out of one buffer: what follows a line stays for the next read, and
// each arrival is taken in by one socket read, not peeked at first.
TEST(ReceiveLn, LinesAndBlocksShareOneStream) {
  const std::string bytes = std::string(1000, 'y') + "\r\nHTTP/1.1 200 OK\r\nrest";
  TScriptServer server(TScript().Send(bytes).Pause(100).Send("more\n"));
  Client client(server);
  std::vector<int32_t> reads;
  client.c.OnReceive = [&](TObject*, char*, int32_t& n) { reads.push_back(n); };
  ASSERT_TRUE(client.c.Connect());
  std::string line;
  ASSERT_TRUE(client.c.ReceiveLn(line, 2000));
  EXPECT_EQ(line, std::string(1000, 'y'));
  ASSERT_TRUE(client.c.ReceiveLn(line, 2000));
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
  char buf[8];
  EXPECT_EQ(client.c.PeekBuf(buf, 2), 2);
  EXPECT_EQ(client.c.ReceiveBuf(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "rest");
  EXPECT_EQ(client.c.ReadLn(2000, "\n"), "more");
  int32_t total = 0;
  for (int32_t n : reads) total += n;
  EXPECT_EQ(total, int32_t(bytes.size() + 5));
  EXPECT_LE(reads.size(), 4u);  // two arrivals, each perhaps split once by the kernel
  EXPECT_EQ(client.c.BytesIn(), int64_t(bytes.size() + 5));
}

TEST(ReceiveLn, EndlessLineStops) {
  TScriptServer server(TScript().Send(std::string(kMaxLineLength + 4096, 'z')));
  Client client(server);
  ASSERT_TRUE(client.c.Connect());
  std::string line;
  EXPECT_FALSE(client.c.ReceiveLn(line, 2000));
  EXPECT_GE(line.size(), kMaxLineLength);
  EXPECT_LE(line.size(), kMaxLineLength + 511);
}

TEST(SendStream, SendsFromThePositionInPieces) {
  std::string data(1300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  TScriptServer server(TScript().Read(1200));
  Client client(server);
  std::vector<int32_t> pieces;
  client.c.OnSend = [&](TObject*, char*, int32_t& n) { pieces.push_back(n); };
  ASSERT_TRUE(client.c.Connect());
  TMemoryStream stream;
  stream.Write(data.data(), int32_t(data.size()));
  stream.SetPosition(100);
  EXPECT_EQ(client.c.SendStream(&stream), 1200);
  EXPECT_EQ(pieces, (std::vector<int32_t>{512, 512, 176}));
  ASSERT_TRUE(server.WaitReceived(1200));
  EXPECT_EQ(server.Received(), data.substr(100));
  EXPECT_EQ(client.c.SendStream(nullptr), 0);
}

// A send that takes only part of a piece is followed by sends of the rest.
TEST(SendStream, PartialSendsAreCompleted) {
  std::string data(1300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 11);
  TScriptServer server(TScript().Read(1300));
  Client client(server);
  std::vector<int32_t> pieces;
  client.c.OnSend = [&](TObject*, char*, int32_t& n) {
    pieces.push_back(n);
    n = std::min(n, 100);
  };
  ASSERT_TRUE(client.c.Connect());
  TMemoryStream stream;
  stream.Write(data.data(), int32_t(data.size()));
  stream.SetPosition(0);
  EXPECT_EQ(client.c.SendStream(&stream), 1300);
  ASSERT_TRUE(server.WaitReceived(1300));
  EXPECT_EQ(server.Received(), data);
  // Each 512-byte piece goes out in six sends (five of 100, one of 12), the last 276 in three.
  EXPECT_EQ(pieces, (std::vector<int32_t>{512, 412, 312, 212, 112, 12, 512, 412, 312, 212, 112, 12,
                                          276, 176, 76}));
  client.c.OnSend = [&](TObject*, char*, int32_t& n) { n = 0; };
  stream.SetPosition(0);
  EXPECT_EQ(client.c.SendStream(&stream), -1);
}

TEST(SendLn, SendsTextAndTerminatorAtOnce) {
  TScriptServer server(TScript().Read(9));
  Client client(server);
  ASSERT_TRUE(client.c.Connect());
  EXPECT_EQ(client.c.SendLn("GET /", "\r\n"), 7);
  EXPECT_EQ(client.c.SendLn("xy", ""), 2);
  ASSERT_TRUE(server.WaitReceived(9));
  EXPECT_EQ(server.Received(), "GET /\r\nxy");
  EXPECT_NE(client.c.LastActivity(), 0);
}

TEST(TcpClient, HostAndPortChanges) {
  TScriptServer server(TScript(), 2);
  Client client(server);
  int disconnects = 0;
  client.c.OnDisconnect = [&](TObject* sender) {
    EXPECT_EQ(sender, &client.c);
    ++disconnects;
  };
  ASSERT_TRUE(client.c.Connect());
  client.c.SetHost(u"127.0.0.1");
  client.c.SetPort(server.PortText());
  EXPECT_TRUE(client.c.Connected());
  client.c.SetHost(u"localhost");
  EXPECT_FALSE(client.c.Connected());
  EXPECT_EQ(disconnects, 1);
  ASSERT_TRUE(client.c.Connect());
  client.c.SetPort(u"1");
  EXPECT_FALSE(client.c.Connected());
  EXPECT_EQ(disconnects, 2);
}

TEST(TcpClient, FailedDirectConnectClosesTheSocket) {
  TFSTCPClient c;
  std::vector<int32_t> errors;
  int connects = 0;
  c.OnError = [&](TObject*, int32_t code) { errors.push_back(code); };
  c.OnConnect = [&](TObject*) { ++connects; };
  c.SetHost(u"127.0.0.1");
  c.SetPort(IntToText(ClosedPort()));
  EXPECT_FALSE(c.Connect());
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(c.Socket().Active());
  EXPECT_EQ(errors, std::vector<int32_t>{kWsaECONNREFUSED});
  EXPECT_FALSE(c.Connect());  // tried again, and refused again
  EXPECT_EQ(errors, (std::vector<int32_t>{kWsaECONNREFUSED, kWsaECONNREFUSED}));
  EXPECT_EQ(connects, 0);

  // Once the server is there, the same client connects.
  TScriptServer server(TScript().Send("up\r\n"));
  c.SetPort(server.PortText());
  ASSERT_TRUE(c.Connect());
  EXPECT_EQ(c.ReadLn(2000), "up");
  EXPECT_EQ(connects, 1);
}

TEST(TcpClient, HostAndPortTexts) {
  TFSTCPClient c;
  c.SetHost(u"127.0.0.1");
  c.SetPort(u"no-such-service-x");
  EXPECT_THROW(c.Connect(), EConvertError);
  c.Disconnect();
  c.SetPort(u"70000");
  EXPECT_THROW(c.Connect(), EConvertError);
  c.Disconnect();
  c.SetHost(u"999.1.1.1");  // no address, and no name the resolver knows
  c.SetPort(u"80");
  std::vector<int32_t> errors;
  c.OnError = [&](TObject*, int32_t code) { errors.push_back(code); };
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(errors, std::vector<int32_t>{kWsaHOST_NOT_FOUND});
}

// A text that starts with a digit but is no dotted address goes to the resolver, as names
// such as 1password.com must; the resolver reads the short form 127.1 as 127.0.0.1.
TEST(TcpClient, HostsStartingWithADigitAreLookedUp) {
  TScriptServer server(TScript().Send("found\r\n"));
  TFSTCPClient c;
  c.SetHost(u"127.1");
  c.SetPort(server.PortText());
  ASSERT_TRUE(c.Connect());
  EXPECT_EQ(c.ReadLn(2000), "found");
}

TEST(TcpClient, ServiceNamePort) {
  TTcpClientEx s;
  s.SetRemoteHost(u"");  // 0.0.0.0 is no destination
  s.SetRemotePort(u"http");
  EXPECT_FALSE(s.Open());
  EXPECT_TRUE(s.Active());
}

TEST(TcpClient, PeerCloseReadsAsNoData) {
  TScriptServer server(TScript().Send("bye").Close());
  Client client(server);
  int connects = 0;
  client.c.OnConnect = [&](TObject* sender) {
    EXPECT_EQ(sender, &client.c);
    ++connects;
  };
  ASSERT_TRUE(client.c.Connect());
  EXPECT_EQ(connects, 1);
  char buf[8];
  ASSERT_TRUE(client.c.WaitForData(2000));
  EXPECT_EQ(client.c.PeekBuf(buf, 8), 3);
  EXPECT_EQ(client.c.ReceiveBuf(buf, 8), 3);
  EXPECT_FALSE(client.c.WaitForData(2000));
  EXPECT_EQ(client.c.ReceiveBuf(buf, 8), 0);
  EXPECT_TRUE(client.c.ClosedByPeer());
  EXPECT_FALSE(client.c.Connected());  // the stream has ended
  EXPECT_TRUE(client.c.Socket().Active());
}

TEST(TcpClient, ConnectWithTimeout) {
  TScriptServer server(TScript().Send("hi"));
  TTcpClientEx s;
  s.ConnectTimeout = 2000;
  s.SetRemoteHost(u"127.0.0.1");
  s.SetRemotePort(server.PortText());
  EXPECT_TRUE(s.Open());
  char buf[2];
  bool readable = false;
  ASSERT_TRUE(s.Select(&readable, nullptr, nullptr, 2000));
  EXPECT_EQ(s.ReceiveBuf(buf, 2), 2);  // blocking again after the bounded connect
  EXPECT_FALSE(s.ConnectPending);

  TTcpClientEx refused;
  std::vector<int32_t> errors;
  refused.OnError = [&](TObject*, int32_t code) { errors.push_back(code); };
  refused.ConnectTimeout = 2000;
  refused.SetRemoteHost(u"127.0.0.1");
  refused.SetRemotePort(IntToText(ClosedPort()));
  EXPECT_FALSE(refused.Open());
  EXPECT_TRUE(refused.Active());
  EXPECT_EQ(errors, std::vector<int32_t>{kWsaECONNREFUSED});
}

// A server that is not a TLS server: the handshake fails and the connection is closed.
TEST(TcpClient, FailedHandshakeClosesTheConnection) {
  TScriptServer server(TScript().Pause(50).Send("garbage, not TLS\r\n\r\n").Close(), 2);
  Client client(server);
  client.c.SetUseSSL(true);
  EXPECT_FALSE(client.c.Connected());  // only stored
  EXPECT_FALSE(client.c.Connect());
  EXPECT_FALSE(client.c.Connected());
  EXPECT_TRUE(client.c.UseSSL());
  EXPECT_EQ(client.c.SSL(), nullptr);
  EXPECT_EQ(client.c.SendBuf("x", 1), -1);
  EXPECT_FALSE(client.c.Connect());  // the same again
  EXPECT_FALSE(client.c.Connected());
}

TEST(TcpClient, UseSSLOnAnOpenConnectionToAPlainServer) {
  TScriptServer server(TScript().Pause(50).Send("HTTP/1.0 400 Bad\r\n\r\n").Close(), 2);
  Client client(server);
  ASSERT_TRUE(client.c.Connect());
  client.c.SetUseSSL(true);
  EXPECT_FALSE(client.c.Connected());
  EXPECT_TRUE(client.c.UseSSL());
  EXPECT_EQ(client.c.SendBuf("x", 1), -1);
  EXPECT_FALSE(client.c.Connect());
  client.c.SetUseSSL(false);
  EXPECT_FALSE(client.c.UseSSL());
}

}  // namespace
