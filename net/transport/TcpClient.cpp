/*
 * Takes one IPv4 socket from creation through connect and data transfer to close, and sends failed
 * calls through a virtual error step. Open creates the handle, lets DoCreateHandle prepare it,
 * then connects; Close undoes both stages. TTcpClientEx overrides these two hooks to bound the
 * connect in time, with ConnectPending and WouldBlock carrying the state between the hooks and its
 * own Open.
 */
#include "net/transport/TcpClient.h"

#include "platform/os/Text.h"

// The derived part is already destroyed here, so errors from this Close reach
// TTcpClient::SocketError, not an override.
TTcpClient::~TTcpClient() { Close(); }

void TTcpClient::SetRemoteHost(const TSocketHost& host) {
  if (host == FRemoteHost) return;
  // Closing comes first, so the disconnect handlers still see the old host.
  Close();
  FRemoteHost = host;
}

void TTcpClient::SetRemotePort(const TSocketPort& port) {
  if (port == FRemotePort) return;
  Close();
  FRemotePort = port;
}

int TTcpClient::ErrorCheck(int result) {
  if (result == -1) SocketError(SocketLastError());
  return result;
}

void TTcpClient::SocketError(int32_t code) {
  if (OnError) OnError(this, code);
}

void TTcpClient::DoCreateHandle() {
  if (OnCreateHandle) OnCreateHandle(this);
}

void TTcpClient::MarkConnected() {
  FConnected = true;
  if (OnConnect) OnConnect(this);
}

bool TTcpClient::ResolveRemote(TSocketAddress& address) {
  const std::string port = TextToAnsi(FRemotePort);
  if (port.empty()) {
    address.Port = 0;
  } else if (!LookupTcpService(port, address.Port)) {
    int32_t number = 0;
    // Without the range check the cast below would turn 70000 into port 4464.
    if (!TryStrToInt(port, number) || number < 0 || number > 65535) {
      throw EConvertError(u"'" + FRemotePort + u"' is not a valid port");
    }
    address.Port = static_cast<uint16_t>(number);
  }
  const std::string host = TextToAnsi(FRemoteHost);
  if (host.empty()) {
    address.Address = 0;
    return true;
  }
  // A name may start with a digit too (1password.com): only a valid dotted address skips
  // the look-up.
  return ParseIPv4(host, address.Address) || ResolveIPv4(host, address.Address);
}

bool TTcpClient::ConnectHandle() {
  TSocketAddress address;
  if (!ResolveRemote(address)) {
    // A failed look-up is no socket call with a -1 result, so it is reported directly.
    SocketError(kWsaHOST_NOT_FOUND);
    return false;
  }
  return ErrorCheck(SocketConnect(FHandle, address)) == 0;
}

bool TTcpClient::Open() {
  if (!Active()) {
    const TSocket s = SocketCreateTcp();
    if (s == kInvalidSocket) {
      SocketError(SocketLastError());
      return false;
    }
    FHandle = s;
    // The counters restart with a new handle, not at Close, so the totals can still be read after
    // closing.
    FBytesReceived = 0;
    FBytesSent = 0;
    DoCreateHandle();
  }
  // Active is asked again because a handler run by DoCreateHandle may have closed the socket.
  // After a failed connect the handle stays, and the next Open tries again on it.
  if (Active() && !FConnected && ConnectHandle()) MarkConnected();
  return FConnected;
}

void TTcpClient::Close() {
  if (FConnected) {
    ErrorCheck(SocketShutdownBoth(FHandle));
    // The flag changes before the event, so a handler that calls Close itself does not disconnect
    // a second time.
    FConnected = false;
    if (OnDisconnect) OnDisconnect(this);
  }
  if (Active()) {
    ErrorCheck(SocketClose(FHandle));
    FHandle = kInvalidSocket;
    if (OnDestroyHandle) OnDestroyHandle(this);
  }
}

int32_t TTcpClient::ReceiveBuf(void* buf, int32_t count, int32_t flags) {
  int32_t n = ErrorCheck(SocketRecv(FHandle, buf, count, flags));
  if (n != -1) {
    // The handler gets n by reference: the count it leaves there is the one added to the total and
    // returned.
    if (OnReceive) OnReceive(this, static_cast<char*>(buf), n);
    FBytesReceived += n;
  }
  return n;
}

int32_t TTcpClient::PeekBuf(void* buf, int32_t count) {
  // Peeked bytes stay in the socket's queue, so they are neither counted nor passed to OnReceive.
  return ErrorCheck(SocketRecv(FHandle, buf, count, kSocketPeek));
}

int32_t TTcpClient::SendBuf(const void* buf, int32_t count) {
  if (OnSend) OnSend(this, static_cast<char*>(const_cast<void*>(buf)), count);
  // The socket may accept fewer bytes than asked; the caller must send the rest.
  const int32_t n = ErrorCheck(SocketSend(FHandle, buf, count));
  if (n != -1) FBytesSent += n;
  return n;
}

bool TTcpClient::Select(bool* readReady, bool* writeReady, bool* exceptFlag, int32_t timeoutMs) {
  if (!Active()) return false;
  return ErrorCheck(SocketSelect(FHandle, readReady, writeReady, exceptFlag, timeoutMs)) > 0;
}

bool TTcpClient::WaitForData(int32_t timeoutMs) {
  bool readable = false, failed = false;
  if (!Select(&readable, nullptr, &failed, timeoutMs) || !readable || failed) return false;
  char byte;
  return PeekBuf(&byte, 1) == 1;
}

// TTcpClientEx

void TTcpClientEx::DoCreateHandle() {
  // The base step runs OnCreateHandle first, so a handler can still change the option fields read
  // below.
  TTcpClient::DoCreateHandle();
  const TSocket s = Handle();
  if (SendTimeout != 0) SocketSetOption(s, TSocketOption::SendTimeout, SendTimeout);
  if (ReceiveTimeout != 0) SocketSetOption(s, TSocketOption::ReceiveTimeout, ReceiveTimeout);
  SocketSetOption(s, TSocketOption::SendBuffer, SendBufferSize);
  SocketSetOption(s, TSocketOption::ReceiveBuffer, ReceiveBufferSize);
  ErrorCheck(SocketSetOption(s, TSocketOption::NoDelay, NoDelay ? -1 : 0));
  ApplyLinger();
  if (ConnectPending && FBlockMode == TSocketBlockMode::bmBlocking) {
    ErrorCheck(SocketSetNonBlocking(s, true));
  }
}

void TTcpClientEx::SocketError(int32_t code) {
  // While a bounded connect is pending, "would block" means it is under way; it is remembered for
  // Open and not reported as an error.
  WouldBlock = code == kWsaEWOULDBLOCK || code == kWsaEINPROGRESS;
  if (ConnectPending && WouldBlock) return;
  TTcpClient::SocketError(code);
}

void TTcpClientEx::SetLinger(const TSocketLinger& linger) {
  FLinger = linger;
  ApplyLinger();
}

void TTcpClientEx::ApplyLinger() {
  if (Active()) ErrorCheck(SocketSetLinger(Handle(), FLinger.OnOff, FLinger.Seconds));
}

bool TTcpClientEx::Open() {
  // Must be set before the base Open, because both overridden hooks read it during that call.
  ConnectPending = ConnectTimeout != 0;
  WouldBlock = false;
  const bool connectedAtOnce = TTcpClient::Open();
  if (!ConnectPending) return connectedAtOnce;
  // Cleared before the wait, so that errors from here on reach OnError.
  ConnectPending = false;
  if (!Active() || connectedAtOnce) {
    if (Active()) ErrorCheck(SocketSetNonBlocking(Handle(), false));
    return connectedAtOnce;
  }
  bool done = false;
  if (WouldBlock) {
    bool writable = false, failed = false;
    // A result of 0 means that ConnectTimeout has passed; done stays false and Open returns false.
    const int r = ErrorCheck(SocketSelect(Handle(), nullptr, &writable, &failed, ConnectTimeout));
    if (r > 0) {
      // A refused connect shows in the except set on Windows and as writable with a
      // pending error on Linux.
      const int pending = SocketPendingError(Handle());
      if (failed || pending != 0) {
        SocketError(pending != 0 ? pending : kWsaECONNREFUSED);
      } else {
        done = writable;
      }
    }
  }
  // Blocking mode returns before MarkConnected, so an OnConnect handler can already use the socket
  // with blocking calls.
  ErrorCheck(SocketSetNonBlocking(Handle(), false));
  if (done) MarkConnected();
  return Connected();
}
