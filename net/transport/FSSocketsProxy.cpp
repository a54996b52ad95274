// The proxy negotiator: HTTP CONNECT tunnels (with optional Basic credentials) and SOCKS 5
// (RFC 1928) with optional user name and password (RFC 1929).
#include "net/transport/FSSocketConsts.h"
#include "net/transport/FSSockets.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/Text.h"
#include "platform/os/Tick.h"

TFSProxyInfo& DefaultProxyInfo() {
  static TFSProxyInfo* info = new TFSProxyInfo();
  return *info;
}

void TFSTCPProxy::SetProxyInfo(const TFSProxyInfo& info) {
  ProxyType = info.ProxyType;
  Host = info.Host;
  Port = info.Port;
  UserName = info.UserName;
  Password = info.Password;
}

void TFSTCPProxy::DoConnected() {
  if (Client->OnConnect) Client->OnConnect(Client);
}

bool TFSTCPProxy::Connect(const TSocketHost& targetHost, const TSocketPort& targetPort) {
  Timeout = Client->ConnectTimeout();
  if (Timeout == 0) Timeout = 10000;
  TTcpClientEx& socket = Client->Socket();
  // A connect or negotiation that fails, also by raising, leaves no socket behind: the next
  // Connect starts afresh instead of taking the dead one for a connection.
  bool ok = false;
  try {
    switch (ProxyType) {
      case ptDirect:
        socket.SetRemoteHost(targetHost);
        socket.SetRemotePort(targetPort);
        ok = socket.Open();
        break;
      case ptHttp:
      case ptSocks5:
        if (ProxyType == ptSocks5) CheckSocksLengths(targetHost);
        socket.SetRemoteHost(Host);
        socket.SetRemotePort(Port);
        ok = socket.Open() && (ProxyType == ptHttp ? HttpTunnel(targetHost, targetPort)
                                                   : Socks5Connect(targetHost, targetPort));
        if (ok) DoConnected();
        break;
    }
  } catch (...) {
    Client->Disconnect();
    throw;
  }
  if (!ok) Client->Disconnect();
  return ok;
}

std::string ExtractStatusCode(const std::string& s, size_t start) {
  size_t i = start == 0 ? 0 : start - 1;
  while (i < s.size() && (s[i] < '0' || s[i] > '9')) ++i;
  const size_t first = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return s.substr(first < s.size() ? first : s.size(), i - first);
}

bool TFSTCPProxy::HttpTunnel(const TSocketHost& targetHost, const TSocketPort& targetPort) {
  if (!Client->Connected()) return false;
  // A line break in the target would let it add lines of its own to the request.
  if (HasControl(targetHost) || HasControl(targetPort)) return false;
  std::u16string request = u"CONNECT " + targetHost + u":" + targetPort + u" HTTP/1.0\r\n";
  if (!UserName.empty()) {
    request +=
        u"Proxy-Authorization: Basic " + Base64Encode(UserName + u":" + Password, false) + u"\r\n";
  }
  request += u"\r\n";
  const std::string bytes = TextToAnsi(request);
  if (Client->SendBuf(bytes.data(), int32_t(bytes.size())) <= 0) return false;
  if (!Client->WaitForData(Timeout)) return false;
  bool ok = false;
  std::string line;
  if (!Client->ReceiveLn(line, Timeout, "\r\n")) return false;
  const size_t space = line.find(' ');
  if (space != std::string::npos) {
    int32_t code = 0;
    const std::string digits = ExtractStatusCode(line, space + 1);
    if (!digits.empty()) code = StrToIntDef(digits, 0);
    ok = code == 200;
  }
  // The rest of the reply head, up to its empty line, within the reply time: a proxy that
  // never stops sending is cut off then.
  const uint32_t start = TickCount32();
  while (!line.empty()) {
    const uint32_t spent = TickCount32() - start;
    if (spent >= uint32_t(Timeout)) break;
    if (!Client->ReceiveLn(line, Timeout - int32_t(spent), "\r\n")) break;
  }
  return ok;
}

void TFSTCPProxy::CheckSocksLengths(const TSocketHost& targetHost) const {
  // Refused rather than cut: a shortened name would reach another host.
  const bool tooLong = TextToAnsi(targetHost).size() > 255 ||
                       (HasCredentials() &&
                        (TextToAnsi(UserName).size() > 255 || TextToAnsi(Password).size() > 255));
  if (tooLong) throw ESocksProxyError(sSocksValueTooLong);
}

// One reply of `count` bytes. No first byte within Timeout raises "timeout"; a reply that
// stops short (the proxy closed, or went quiet for Timeout) gives fewer bytes.
int32_t TFSTCPProxy::ReadReply(uint8_t* buf, int32_t count) {
  if (!Client->WaitForData(Timeout)) throw ESocksProxyError(sSocksTimeout);
  int32_t got = 0;
  while (got < count) {
    const int32_t r = Client->ReceiveBuf(buf + got, count - got);
    if (r <= 0) break;
    got += r;
    if (got < count && !Client->WaitForData(Timeout)) break;
  }
  return got;
}

bool TFSTCPProxy::Socks5Connect(const TSocketHost& targetHost, const TSocketPort& targetPort) {
  if (!Client->Connected()) return false;
  CheckSocksLengths(targetHost);
  uint8_t reply[262];
  const uint8_t method = HasCredentials() ? 2 : 0;
  const uint8_t greeting[3] = {5, 1, method};
  Client->SendBuf(greeting, 3);
  if (ReadReply(reply, 2) < 2) return false;
  if (reply[1] != method || reply[1] == 255) throw ESocksProxyError(sSocksInvalidMethod);

  if (HasCredentials()) {
    const std::string user = TextToAnsi(UserName), pass = TextToAnsi(Password);
    std::string auth;
    auth += char(1);
    auth += char(user.size());
    auth += user;
    auth += char(pass.size());
    auth += pass;
    Client->SendBuf(auth.data(), int32_t(auth.size()));
    if (ReadReply(reply, 2) < 2) return false;
    if (reply[1] != 0) throw ESocksProxyError(sSocksAuthError);
  }

  const std::string host = TextToAnsi(targetHost);
  const int32_t port = StrToIntDef(targetPort, 0);
  std::string request("\x05\x01\x00\x03", 4);
  request += char(host.size());
  request += host;
  request += char((port >> 8) & 0xFF);
  request += char(port & 0xFF);
  Client->SendBuf(request.data(), int32_t(request.size()));
  if (ReadReply(reply, 5) < 5) return false;
  if (reply[1] != 0) throw ESocksProxyError(SocksReplyMessage(reply[1]));

  int32_t rest;
  switch (reply[3]) {
    case 1:
      rest = 5;
      break;
    case 3:
      rest = reply[4] + 2;
      break;
    case 4:
      rest = 17;
      break;
    default:
      // No length to go by: take what the proxy sends with its reply.
      const uint32_t start = TickCount32();
      while (TickCount32() - start < uint32_t(Timeout) && Client->WaitForData(10) &&
             Client->ReceiveBuf(reply, sizeof reply) > 0) {
      }
      return true;
  }
  return ReadReply(reply, rest) == rest;
}
