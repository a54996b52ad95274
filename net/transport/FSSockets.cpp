#include "net/transport/FSSockets.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/os/Tick.h"

TFSTCPClient::TFSTCPClient()
    : FSocket(std::make_unique<TTcpClientEx>()), FProxy(std::make_unique<TFSTCPProxy>(this)) {
  FSocket->OnConnect = [this](TObject*) {
    // Through a proxy the negotiator reports the connect once the tunnel is up.
    if (FProxy->ProxyType == ptDirect && OnConnect) OnConnect(this);
  };
  FSocket->OnDisconnect = [this](TObject*) {
    if (OnDisconnect) OnDisconnect(this);
  };
  FSocket->OnError = [this](TObject*, int32_t code) {
    if (OnError) OnError(this, code);
  };
  FSocket->OnReceive = [this](TObject* sender, char* buf, int32_t& len) {
    if (OnReceive) OnReceive(sender, buf, len);
  };
  FSocket->OnSend = [this](TObject* sender, char* buf, int32_t& len) {
    if (OnSend) OnSend(sender, buf, len);
  };
  FProxy->SetProxyInfo(DefaultProxyInfo());
}

TFSTCPClient::~TFSTCPClient() {
  Disconnect();
  FProxy.reset();
  FSocket.reset();
}

void TFSTCPClient::SetHost(const TSocketHost& host) {
  if (host == FHost) return;
  Disconnect();
  FHost = host;
}

void TFSTCPClient::SetPort(const TSocketPort& port) {
  if (port == FPort) return;
  Disconnect();
  FPort = port;
}

void TFSTCPClient::SetUseSSL(bool value) {
  if (value == FUseSSL) return;
  FUseSSL = value;
  if (!Connected()) return;
  if (value) {
    // No byte may go over this connection without TLS: a failed start closes it.
    if (!StartSSL()) Disconnect();
  } else {
    StopSSL();
  }
}

bool TFSTCPClient::Connect() {
  if (Connected()) return true;
  // What is left of a connection the peer ended goes before a new one is made.
  Disconnect();
  if (!FProxy->Connect(FHost, FPort)) return false;
  if (!FUseSSL) return true;
  const bool ok = StartSSL();
  if (!ok) Disconnect();
  return ok;
}

void TFSTCPClient::Disconnect() {
  FSSL.reset();
  if (FSocket->Active()) FSocket->Close();
  FInStart = FInEnd = 0;
  FEnded = false;
  FEndResult = 0;
  FBytesIn = 0;
}

bool TFSTCPClient::StartSSL() {
  if (FSSL) return true;
  if (!FSocket->Active()) return false;
  // Bytes already taken in were meant for the TLS session, which reads the socket itself.
  if (Buffered() > 0 || FEnded) return false;
  // The certificate must name the host we were asked for, also behind a proxy.
  auto ssl = std::make_unique<TSSLClient>(FSocket->Handle(), FHost);
  if (!ssl->Connect()) return false;
  FSSL = std::move(ssl);
  return true;
}

void TFSTCPClient::StopSSL() {
  FSSL.reset();
  FUseSSL = false;
}

bool TFSTCPClient::WaitRaw(int32_t timeoutMs) {
  if (!FSSL || !FSSL->CanTellPending()) {
    bool readable = false;
    return FSocket->Select(&readable, nullptr, nullptr, timeoutMs) && readable;
  }
  // Readable socket bytes may be TLS records without data (a session ticket, say), and
  // decrypted bytes may wait in the session while the socket is quiet: ask the session.
  const uint32_t start = TickCount32();
  for (;;) {
    const int32_t pending = FSSL->Pending();
    if (pending > 0) return true;
    if (pending < 0) {
      FEnded = true;
      FEndResult = 0;
      return false;
    }
    int32_t left = -1;
    if (timeoutMs >= 0) {
      const uint32_t spent = TickCount32() - start;
      if (spent >= uint32_t(timeoutMs)) return false;
      left = timeoutMs - int32_t(spent);
    }
    bool readable = false, failed = false;
    if (!FSocket->Select(&readable, nullptr, &failed, left) || !readable || failed) return false;
  }
}

int32_t TFSTCPClient::ReadRaw(void* buf, int32_t count) {
  const int32_t r = FSSL ? FSSL->Read(buf, count) : FSocket->ReceiveBuf(buf, count);
  FLastActivity = Now();
  if (r <= 0) {
    FEnded = true;
    FEndResult = r < 0 ? -1 : 0;
  } else {
    FBytesIn += r;
  }
  return r;
}

bool TFSTCPClient::FillBuffer() {
  if (FEnded || !FSocket->Active()) return false;
  if (!FIn) FIn = std::make_unique<char[]>(size_t(kReadBufferSize));
  if (FInStart == FInEnd) {
    FInStart = FInEnd = 0;
  } else if (FInStart > 0) {
    std::memmove(FIn.get(), FIn.get() + FInStart, FInEnd - FInStart);
    FInEnd -= FInStart;
    FInStart = 0;
  }
  if (FInEnd == size_t(kReadBufferSize)) return true;
  const int32_t r = ReadRaw(FIn.get() + FInEnd, kReadBufferSize - int32_t(FInEnd));
  if (r <= 0) return false;
  FInEnd += size_t(r);
  return true;
}

int32_t TFSTCPClient::TakeBuffered(void* buf, int32_t count) {
  const int32_t n = std::min(count, Buffered());
  std::memcpy(buf, FIn.get() + FInStart, size_t(n));
  FInStart += size_t(n);
  return n;
}

bool TFSTCPClient::WaitMore(int32_t timeoutMs) {
  return !FEnded && WaitRaw(timeoutMs) && FillBuffer();
}

bool TFSTCPClient::WaitForData(int32_t timeoutMs) {
  if (!FSocket->Active()) return false;
  return Buffered() > 0 || WaitMore(timeoutMs);
}

int32_t TFSTCPClient::PeekBuf(void* buf, int32_t count) {
  if (count <= 0) return 0;
  if (Buffered() == 0 && !FillBuffer()) return FEnded ? FEndResult : -1;
  const int32_t n = std::min(count, Buffered());
  std::memcpy(buf, FIn.get() + FInStart, size_t(n));
  return n;
}

int32_t TFSTCPClient::ReceiveBuf(void* buf, int32_t count) {
  if (count <= 0) return 0;
  if (Buffered() > 0) {
    FLastActivity = Now();
    return TakeBuffered(buf, count);
  }
  if (FEnded) {
    FLastActivity = Now();
    return FEndResult;
  }
  // Without a socket the call fails as the socket layer reports it; a large read goes
  // straight into the caller's buffer.
  if (!FSocket->Active() || count >= kReadBufferSize) return ReadRaw(buf, count);
  if (!FillBuffer()) return FEndResult;
  return TakeBuffered(buf, count);
}

int32_t TFSTCPClient::SendBuf(const void* buf, int32_t count) {
  const int32_t r = FSSL ? FSSL->Write(buf, count) : FSocket->SendBuf(buf, count);
  FLastActivity = Now();
  return r;
}

bool TFSTCPClient::SendAll(const void* buf, int32_t count) {
  const char* p = static_cast<const char*>(buf);
  int32_t done = 0;
  while (done < count) {
    const int32_t r = SendBuf(p + done, count - done);
    if (r <= 0) return false;
    done += std::min(r, count - done);
  }
  return true;
}

namespace {

// A line's text ends at its first byte 0, as it would in a C string.
void CutAtZero(std::string& line) {
  const size_t zero = line.find('\0');
  if (zero != std::string::npos) line.resize(zero);
}

}  // namespace

bool TFSTCPClient::ReceiveLn(std::string& line, int32_t timeoutMs, const std::string& eol) {
  line.clear();
  const size_t eolLen = eol.size();
  if (eolLen == 0 || eolLen >= 511) return false;
  if (!FSocket->Active()) return false;
  // Searched bytes of the buffer, counted from its start; a terminator may begin in the last
  // eolLen - 1 of them, so the next search goes back that far.
  size_t scanned = 0;
  for (;;) {
    const size_t n = size_t(Buffered());
    const char* p = FIn ? FIn.get() + FInStart : nullptr;
    if (n >= eolLen) {
      const size_t from = scanned > eolLen - 1 ? scanned - (eolLen - 1) : 0;
      const std::string_view text(p, n);
      const size_t k = text.find(eol, from);
      if (k != std::string_view::npos) {
        line.append(p, k);
        FInStart += k + eolLen;
        CutAtZero(line);
        return true;
      }
    }
    scanned = n;
    // The line moves out of the buffer as it comes, all but a possible terminator's start.
    if (n > eolLen - 1) {
      const size_t move = std::min(n - (eolLen - 1), kMaxLineLength + 1 - line.size());
      line.append(p, move);
      FInStart += move;
      scanned -= move;
    }
    if (line.size() > kMaxLineLength) break;
    // More is needed: wait for it even though some bytes are buffered.
    if (!WaitMore(timeoutMs)) {
      const size_t rest = size_t(Buffered());
      if (rest > 0) line.append(FIn.get() + FInStart, rest);
      FInStart = FInEnd;
      break;
    }
  }
  CutAtZero(line);
  return false;
}

std::string TFSTCPClient::ReadLn(int32_t timeoutMs, const std::string& eol) {
  std::string line;
  ReceiveLn(line, timeoutMs, eol);
  return line;
}

int32_t TFSTCPClient::SendLn(const std::string& text, const std::string& eol) {
  const std::string data = text + eol;
  return SendBuf(data.data(), int32_t(data.size()));
}

int32_t TFSTCPClient::SendStream(TStream* stream) {
  if (!stream) return 0;
  char buf[512];
  int32_t total = 0;
  for (;;) {
    const int32_t n = stream->Read(buf, sizeof buf);
    if (n <= 0) return total;
    if (!SendAll(buf, n)) return -1;
    total += n;
  }
}
