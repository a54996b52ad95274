#include "net/transport/FSSockets.h"

#include <cstring>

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
  if (!FProxy->Connect(FHost, FPort)) return false;
  if (!FUseSSL) return true;
  const bool ok = StartSSL();
  if (!ok) Disconnect();
  return ok;
}

void TFSTCPClient::Disconnect() {
  FSSL.reset();
  if (FSocket->Active()) FSocket->Close();
}

bool TFSTCPClient::StartSSL() {
  if (FSSL) return true;
  if (!FSocket->Active()) return false;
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

bool TFSTCPClient::WaitForData(int32_t timeoutMs) {
  if (!FSocket->Active()) return false;
  if (!FSSL || !FSSL->CanTellPending()) return FSocket->WaitForData(timeoutMs);
  // Readable socket bytes may be TLS records without data (a session ticket, say), and
  // decrypted bytes may wait in the session while the socket is quiet: ask the session.
  const uint32_t start = TickCount32();
  for (;;) {
    const int32_t pending = FSSL->Pending();
    if (pending != 0) return pending > 0;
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

int32_t TFSTCPClient::PeekBuf(void* buf, int32_t count) {
  return FSSL ? FSSL->Peek(buf, count) : FSocket->PeekBuf(buf, count);
}

int32_t TFSTCPClient::ReceiveBuf(void* buf, int32_t count) {
  const int32_t r = FSSL ? FSSL->Read(buf, count) : FSocket->ReceiveBuf(buf, count);
  FLastActivity = Now();
  return r;
}

int32_t TFSTCPClient::SendBuf(const void* buf, int32_t count) {
  const int32_t r = FSSL ? FSSL->Write(buf, count) : FSocket->SendBuf(buf, count);
  FLastActivity = Now();
  return r;
}

namespace {

// The bytes before the first byte 0, as the line buffer is a C string.
std::string_view BeforeZero(const char* buf, size_t n) {
  const void* zero = std::memchr(buf, 0, n);
  return {buf, zero ? size_t(static_cast<const char*>(zero) - buf) : n};
}

}  // namespace

// Peeks, finds the terminator, then reads exactly up to it, so bytes after the line stay in
// the stream. When a piece does not hold the terminator its last bytes stay unread, as they
// may be the start of one split across two arrivals. The one case where that cannot be done,
// a piece that is no longer than such a start, is read into `partial`, which joins the line
// only when what follows shows it was not the terminator.
bool TFSTCPClient::ReceiveLn(std::string& line, int32_t timeoutMs, const std::string& eol) {
  line.clear();
  const size_t eolLen = eol.size();
  if (eolLen == 0 || eolLen >= 511) return false;
  char buf[512];
  std::string partial;
  bool found = false;
  while (!found && line.size() <= kMaxLineLength) {
    if (!WaitForData(timeoutMs)) break;
    int32_t n = PeekBuf(buf, 511);
    if (n <= 0) break;
    buf[n] = 0;
    if (!partial.empty()) {
      const std::string rest = eol.substr(partial.size());
      const size_t m = std::min(size_t(n), rest.size());
      if (std::memcmp(buf, rest.data(), m) == 0) {
        const int32_t r = ReceiveBuf(buf, int32_t(m));
        if (r <= 0) break;
        partial.append(buf, size_t(r));
        found = partial.size() == eolLen;
        continue;
      }
      line += partial;  // it was data after all
      partial.clear();
    }
    const std::string_view text = BeforeZero(buf, size_t(n));
    const size_t k = text.find(eol);
    int32_t want;
    if (k != std::string_view::npos) {
      want = int32_t(k + eolLen);
    } else if (size_t(n) > eolLen - 1) {
      want = n - int32_t(eolLen - 1);
    } else {
      want = n;
    }
    const bool maybeStart = k == std::string_view::npos && size_t(n) <= eolLen - 1 &&
                            text.size() == size_t(n) &&
                            eol.compare(0, size_t(n), buf, size_t(n)) == 0;
    const int32_t m = ReceiveBuf(buf, want);
    if (m <= 0) break;
    if (maybeStart) {
      partial.assign(buf, size_t(m));
      continue;
    }
    int32_t keep = m;
    if (k != std::string_view::npos && m == want) {
      found = true;
      keep = m - int32_t(eolLen);
    } else if (k != std::string_view::npos && size_t(m) > k) {
      // A read shorter than the peek (TLS records can split so): the terminator's start
      // is in, its rest comes with the next piece.
      partial.assign(eol, 0, size_t(m) - k);
      keep = int32_t(k);
    }
    line += BeforeZero(buf, size_t(keep));
  }
  if (!found) line += partial;
  return found;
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
    const int32_t r = SendBuf(buf, n);
    if (r == 0) return total;
    if (r < 0) return r;
    total += r;
  }
}
