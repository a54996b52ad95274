#pragma once
// TFSTCPClient: the byte-stream connection under the HTTP client. It owns its socket, a
// proxy negotiator that makes every connect (directly, through an HTTP CONNECT tunnel or a
// SOCKS 5 proxy) and, while TLS runs, the TLS session. Every read takes from the
// connection's own buffer, so lines and blocks come out of one stream without peeking at
// the socket. Failures are results (-1, 0, false) and OnError events; only the proxy
// negotiation and a bad port text raise, and a failed connect or negotiation closes the
// socket.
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
// What one read from the socket (or the TLS session) may bring in: a TLS record's plaintext.
constexpr int32_t kReadBufferSize = 16384;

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

  // A socket is open and the stream has not ended: the peer has not closed it, or some of
  // what it sent before closing is still to be read.
  bool Connected() const { return FSocket && FSocket->Active() && !Ended(); }
  // The peer closed the connection (or it failed) and every byte it sent has been read.
  bool Ended() const { return FEnded && Buffered() == 0; }
  // Ended by the peer's orderly close, not by a failure.
  bool ClosedByPeer() const { return Ended() && FEndResult == 0; }
  // Bytes taken in from the socket (or the TLS session) since the connect.
  int64_t BytesIn() const { return FBytesIn; }
  bool Connect();
  void Disconnect();
  // True when a read would deliver data now, or it arrives within the time-out (negative:
  // no limit). What arrives is taken into the buffer at once, so the peer is never held up.
  bool WaitForData(int32_t timeoutMs);
  int32_t PeekBuf(void* buf, int32_t count);
  int32_t ReceiveBuf(void* buf, int32_t count);
  int32_t SendBuf(const void* buf, int32_t count);
  // Sends every byte, going on after partial sends; false when the connection fails first.
  bool SendAll(const void* buf, int32_t count);
  // One line without its terminator. A byte 0 ends the line's text (the rest up to the
  // terminator is dropped). The time-out applies to each wait; 0 takes only what is there.
  bool ReceiveLn(std::string& line, int32_t timeoutMs, const std::string& eol = "\r\n");
  std::string ReadLn(int32_t timeoutMs, const std::string& eol = "\r\n");
  int32_t SendLn(const std::string& text, const std::string& eol = "\r\n");
  // From the stream's position to its end; the bytes sent, or -1 when a send failed.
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
  int32_t Buffered() const { return int32_t(FInEnd - FInStart); }
  // Waits for the socket or the TLS session to have bytes; false on time-out or end.
  bool WaitRaw(int32_t timeoutMs);
  // One read from the socket or the TLS session; a result of 0 or less ends the stream.
  int32_t ReadRaw(void* buf, int32_t count);
  // Appends one read to the buffer (blocking when nothing has arrived); false at the end.
  bool FillBuffer();
  // Waits for bytes beyond those buffered and appends them; false on time-out or end.
  bool WaitMore(int32_t timeoutMs);
  // Takes up to count buffered bytes.
  int32_t TakeBuffered(void* buf, int32_t count);

  std::unique_ptr<TTcpClientEx> FSocket;
  std::unique_ptr<TSSLClient> FSSL;
  std::unique_ptr<TFSTCPProxy> FProxy;
  TSocketHost FHost;
  TSocketPort FPort;
  bool FUseSSL = false;
  TDateTime FLastActivity = 0;
  std::unique_ptr<char[]> FIn;
  size_t FInStart = 0, FInEnd = 0;
  bool FEnded = false;
  int32_t FEndResult = 0;  // what reads give once the stream has ended: 0 closed, -1 failed
  int64_t FBytesIn = 0;
};
