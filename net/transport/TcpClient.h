#pragma once
// The TCP client component: one IPv4 stream socket with its remote host and port, blocking
// calls, select-based waiting and an error event for every failed socket call. TTcpClientEx
// adds the socket options and the bounded connect.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os/Object.h"
#include "platform/os/Socket.h"

using TSocketHost = std::u16string;
using TSocketPort = std::u16string;
enum class TSocketBlockMode { bmBlocking, bmNonBlocking };

using TSocketErrorEvent = std::function<void(TObject* Sender, int32_t SocketError)>;
// The handler may change DataLen, the count that the call goes on with.
using TSocketDataEvent = std::function<void(TObject* Sender, char* Buf, int32_t& DataLen)>;

class TTcpClient : public TObject {
 public:
  TTcpClient() = default;
  ~TTcpClient() override;
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  TSocket Handle() const { return FHandle; }
  bool Active() const { return FHandle != kInvalidSocket; }
  bool Connected() const { return FConnected; }
  TSocketBlockMode BlockMode() const { return FBlockMode; }
  int64_t BytesReceived() const { return FBytesReceived; }
  int64_t BytesSent() const { return FBytesSent; }

  // Changing either closes the socket first.
  const TSocketHost& RemoteHost() const { return FRemoteHost; }
  void SetRemoteHost(const TSocketHost& host);
  const TSocketPort& RemotePort() const { return FRemotePort; }
  void SetRemotePort(const TSocketPort& port);

  // Makes the handle when there is none, then connects when not connected. Returns
  // Connected. A port that is neither a service name nor a number raises EConvertError.
  virtual bool Open();
  void Close();

  int32_t ReceiveBuf(void* buf, int32_t count, int32_t flags = 0);
  int32_t PeekBuf(void* buf, int32_t count);
  int32_t SendBuf(const void* buf, int32_t count);
  // One select over the sets asked for (null = not asked); a negative time-out waits without
  // limit. True when select reported the socket in any set.
  bool Select(bool* readReady, bool* writeReady, bool* exceptFlag, int32_t timeoutMs);
  // Readable, not in the except set, and a one-byte peek gives one byte: a peer's close
  // reads as "no data".
  bool WaitForData(int32_t timeoutMs);

  TNotifyEvent OnConnect;
  TNotifyEvent OnDisconnect;
  TSocketErrorEvent OnError;
  TSocketDataEvent OnReceive;
  TSocketDataEvent OnSend;
  TNotifyEvent OnCreateHandle;
  TNotifyEvent OnDestroyHandle;

 protected:
  // Runs once per new handle, before the connect.
  virtual void DoCreateHandle();
  // Runs for every socket call that returned -1, with its Windows Sockets code.
  virtual void SocketError(int32_t code);
  // Passes -1 results through the error step.
  int ErrorCheck(int result);
  void MarkConnected();
  // The connect call itself, on an open handle; true when it returned 0.
  bool ConnectHandle();

  TSocketBlockMode FBlockMode = TSocketBlockMode::bmBlocking;

 private:
  bool ResolveRemote(TSocketAddress& address);

  TSocket FHandle = kInvalidSocket;
  bool FConnected = false;
  TSocketHost FRemoteHost;
  TSocketPort FRemotePort;
  int64_t FBytesReceived = 0;
  int64_t FBytesSent = 0;
};

struct TSocketLinger {
  uint16_t OnOff = 0;
  uint16_t Seconds = 0;
};

class TTcpClientEx : public TTcpClient {
 public:
  bool Open() override;

  bool ConnectPending = false;
  bool WouldBlock = false;
  int32_t ConnectTimeout = 0;  // ms; 0 = plain blocking connect
  bool NoDelay = false;
  int32_t SendTimeout = 0;  // ms; 0 = not set
  int32_t SendBufferSize = 8192;
  int32_t ReceiveTimeout = 0;  // ms; 0 = not set
  int32_t ReceiveBufferSize = 8192;

  const TSocketLinger& Linger() const { return FLinger; }
  // Applies at once when there is a handle.
  void SetLinger(const TSocketLinger& linger);

 protected:
  void DoCreateHandle() override;
  void SocketError(int32_t code) override;

 private:
  void ApplyLinger();

  TSocketLinger FLinger;
};
