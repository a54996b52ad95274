#pragma once
// TFSTCPClient: the byte-stream connection under the HTTP client. It owns its socket, a
// proxy negotiator that makes every connect (directly, through an HTTP CONNECT tunnel or a
// SOCKS 5 proxy) and, while TLS runs, the TLS session. Failures are results (-1, 0, false)
// and OnError events; only the proxy negotiation and a bad port text raise.
#include <cstdint>
#include <memory>
#include <string>

#include "net/transport/SSLClient.h"
#include "net/transport/TcpClient.h"
#include "platform/os/DateTime.h"
#include "platform/os/Exception.h"
#include "platform/os/Stream.h"

enum TFSProxyType : uint8_t { ptDirect = 0, ptHttp = 1, ptSocks5 = 2 };

struct TFSProxyInfo {
  TFSProxyType ProxyType = ptDirect;
  std::u16string Host;
  std::u16string Port;
  std::u16string UserName;  // empty: no credentials are sent
  std::u16string Password;
  std::u16string Spare;
};

// The settings every new client copies. Empty (direct) unless filled before clients exist.
// Never destroyed, so a thread still running at process end can read it.
TFSProxyInfo& DefaultProxyInfo();

class ESocksProxyError : public Exception {
 public:
  using Exception::Exception;
};

class TFSTCPClient;

class TFSTCPProxy : public TObject {
 public:
  explicit TFSTCPProxy(TFSTCPClient* client) : Client(client) {}

  void SetProxyInfo(const TFSProxyInfo& info);
  bool Connect(const TSocketHost& targetHost, const TSocketPort& targetPort);
  bool HttpTunnel(const TSocketHost& targetHost, const TSocketPort& targetPort);
  bool Socks5Connect(const TSocketHost& targetHost, const TSocketPort& targetPort);
  bool HasCredentials() const { return !UserName.empty(); }
  void DoConnected();

  TFSTCPClient* Client;
  TFSProxyType ProxyType = ptDirect;
  TSocketHost Host;
  TSocketPort Port;
  std::u16string UserName;
  std::u16string Password;
  int32_t Timeout = 0;  // ms allowed for each proxy reply

 private:
  int32_t ReadReply(uint8_t* buf, int32_t count);
  void CheckSocksLengths(const TSocketHost& targetHost) const;
};

// The first run of decimal digits at or after the 1-based position start; empty if none.
std::string ExtractStatusCode(const std::string& s, size_t start);

// Longest line that ReceiveLn collects; a longer one ends it as a failure.
constexpr size_t kMaxLineLength = 65536;

class TFSTCPClient : public TObject {
 public:
  TFSTCPClient();
  ~TFSTCPClient() override;
  TFSTCPClient(const TFSTCPClient&) = delete;
  TFSTCPClient& operator=(const TFSTCPClient&) = delete;

  TTcpClientEx& Socket() { return *FSocket; }
  TSSLClient* SSL() { return FSSL.get(); }
  TFSTCPProxy& Proxy() { return *FProxy; }

  const TSocketHost& Host() const { return FHost; }
  void SetHost(const TSocketHost& host);
  const TSocketPort& Port() const { return FPort; }
  void SetPort(const TSocketPort& port);
  bool UseSSL() const { return FUseSSL; }
  void SetUseSSL(bool value);

  bool Connected() const { return FSocket && FSocket->Active(); }
  bool Connect();
  void Disconnect();
  bool WaitForData(int32_t timeoutMs);
  int32_t PeekBuf(void* buf, int32_t count);
  int32_t ReceiveBuf(void* buf, int32_t count);
  int32_t SendBuf(const void* buf, int32_t count);
  bool ReceiveLn(std::string& line, int32_t timeoutMs, const std::string& eol = "\r\n");
  std::string ReadLn(int32_t timeoutMs, const std::string& eol = "\r\n");
  int32_t SendLn(const std::string& text, const std::string& eol = "\r\n");
  int32_t SendStream(TStream* stream);
  int32_t ConnectTimeout() const { return FSocket->ConnectTimeout; }
  bool UsesProxy() const { return FProxy->ProxyType != ptDirect; }
  bool UsesHttpProxy() const { return FProxy->ProxyType == ptHttp; }
  TDateTime LastActivity() const { return FLastActivity; }

  TSocketErrorEvent OnError;
  TNotifyEvent OnDisconnect;
  TNotifyEvent OnConnect;
  TSocketDataEvent OnReceive;
  TSocketDataEvent OnSend;

 private:
  bool StartSSL();
  void StopSSL();

  std::unique_ptr<TTcpClientEx> FSocket;
  std::unique_ptr<TSSLClient> FSSL;
  std::unique_ptr<TFSTCPProxy> FProxy;
  TSocketHost FHost;
  TSocketPort FPort;
  bool FUseSSL = false;
  TDateTime FLastActivity = 0;
};
