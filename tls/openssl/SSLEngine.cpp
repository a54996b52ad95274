// The TLS engine of the Linux build: the table of tls/SSLTable.h over OpenSSL.
//
// The session talks to its socket through a small BIO of its own rather than OpenSSL's
// socket BIO, for three reasons: sends carry MSG_NOSIGNAL, so a closed peer is an error and
// never a signal; the handshake waits with poll against one deadline, so a silent peer
// cannot hold it forever, without touching the socket's blocking mode; and SessionPending
// can take in arrived records with MSG_DONTWAIT while every other call stays blocking.
// Bytes decrypted ahead (for Peek and Pending) wait in the session's own buffer.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "tls/SSLTable.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a slow server on a slow line, short enough that a dead one is noticed.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// The most plaintext one TLS record carries.
constexpr size_t kRecordLimit = 16384;

enum class TWait {
  Block,     // plain blocking calls (the socket's own time-outs still apply)
  NoWait,    // what has arrived, nothing more
  Deadline,  // poll until the deadline, then give up
};

struct TSession {
  SSL* Ssl = nullptr;
  int Fd = -1;
  bool HostSet = false;
  bool Connected = false;
  TWait Wait = TWait::Block;
  Clock::time_point Deadline;
  bool Eof = false;
  // Bytes decrypted ahead of the caller (by Peek or Pending), delivered before any new ones.
  std::vector<char> Plain;
  size_t PlainAt = 0;
  size_t Buffered() const { return Plain.size() - PlainAt; }
};

// Scopes a waiting mode to one OpenSSL call.
class TWaitScope {
 public:
  TWaitScope(TSession& s, TWait wait) : S(s) {
    S.Wait = wait;
    S.Deadline = Clock::now() + kHandshakeLimit;
  }
  ~TWaitScope() { S.Wait = TWait::Block; }
  TWaitScope(const TWaitScope&) = delete;
  TWaitScope& operator=(const TWaitScope&) = delete;

 private:
  TSession& S;
};

// Waits for the socket under the deadline; false (errno ETIMEDOUT) once it has passed.
bool PollUntilDeadline(const TSession& s, short events) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.Deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{s.Fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool IsRetry(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// One transfer in the session's waiting mode: recv or send, chosen by `sending`.
int Transfer(BIO* bio, char* buf, int len, bool sending) {
  auto& s = *static_cast<TSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int flags = sending ? MSG_NOSIGNAL : 0;
  if (s.Wait != TWait::Block) flags |= MSG_DONTWAIT;
  for (;;) {
    if (s.Wait == TWait::Deadline && !PollUntilDeadline(s, sending ? POLLOUT : POLLIN)) {
      return -1;
    }
    ssize_t r = sending ? send(s.Fd, buf, len, flags) : recv(s.Fd, buf, len, flags);
    if (r >= 0) {
      if (r == 0 && !sending) s.Eof = true;
      return static_cast<int>(r);
    }
    if (errno == EINTR) continue;
    if (IsRetry(errno)) {
      if (s.Wait == TWait::Deadline) continue;
      // Nothing there yet (NoWait), or the socket's own time-out passed (Block).
      if (sending) {
        BIO_set_retry_write(bio);
      } else {
        BIO_set_retry_read(bio);
      }
    }
    return -1;
  }
}

int BioWrite(BIO* bio, const char* buf, int len) {
  return Transfer(bio, const_cast<char*>(buf), len, true);
}
int BioRead(BIO* bio, char* buf, int len) { return Transfer(bio, buf, len, false); }

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // OpenSSL asks this to tell a TCP close from a failed read.
      return static_cast<TSession*>(BIO_get_data(bio))->Eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvelo socket");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

TSession* AsSession(TSSLHandle h) { return static_cast<TSession*>(h); }

// No clean-up at exit: an upload thread may still be inside a session when the process ends,
// and OpenSSL's exit handler would free its state under it.
int32_t SSL_CALL LibraryInit() {
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 ? 1 : 0;
}

TSSLHandle SSL_CALL ClientMethod() { return const_cast<SSL_METHOD*>(TLS_client_method()); }

TSSLHandle SSL_CALL ContextNew(TSSLHandle method) {
  if (!method) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(static_cast<const SSL_METHOD*>(method));
  if (!ctx) return nullptr;
  // SSL_CERT_FILE and SSL_CERT_DIR, when set, name the trusted certificates.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Many servers close without a close notification; that is an end, not an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_clear_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

void SSL_CALL ContextFree(TSSLHandle context) { SSL_CTX_free(static_cast<SSL_CTX*>(context)); }

TSSLHandle SSL_CALL SessionNew(TSSLHandle context) {
  if (!context || !SocketBioMethod()) return nullptr;
  auto* s = new TSession;
  s->Ssl = SSL_new(static_cast<SSL_CTX*>(context));
  BIO* bio = BIO_new(SocketBioMethod());
  if (!s->Ssl || !bio) {
    BIO_free(bio);
    SSL_free(s->Ssl);
    delete s;
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, s);
  SSL_set_bio(s->Ssl, bio, bio);
  return s;
}

void SSL_CALL SessionFree(TSSLHandle session) {
  TSession* s = AsSession(session);
  if (!s) return;
  SSL_free(s->Ssl);
  delete s;
}

int32_t SSL_CALL SessionSetSocket(TSSLHandle session, TSSLSocket socket) {
  TSession* s = AsSession(session);
  if (!s || s->Connected || socket > static_cast<TSSLSocket>(INT_MAX)) return 0;
  s->Fd = static_cast<int>(socket);
  s->Eof = false;
  return 1;
}

int32_t SSL_CALL SessionSetHostName(TSSLHandle session, const char* host) {
  TSession* s = AsSession(session);
  if (!s || s->Connected || !host || !*host) return 0;
  X509_VERIFY_PARAM* param = SSL_get0_param(s->Ssl);
  in6_addr scratch;
  bool literal =
      inet_pton(AF_INET, host, &scratch) == 1 || inet_pton(AF_INET6, host, &scratch) == 1;
  bool ok;
  if (literal) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    ok = SSL_set1_host(s->Ssl, nullptr) == 1 && SSL_set_tlsext_host_name(s->Ssl, nullptr) == 1 &&
         X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 && SSL_set1_host(s->Ssl, host) == 1 &&
         SSL_set_tlsext_host_name(s->Ssl, host) == 1;
  }
  ERR_clear_error();
  // A half-stored name must not pass for a stored one.
  s->HostSet = ok;
  return ok ? 1 : 0;
}

int32_t SSL_CALL SessionConnect(TSSLHandle session) {
  TSession* s = AsSession(session);
  // Without a name to check, any certificate would do: refuse rather than run unverified.
  if (!s || s->Connected || !s->HostSet || s->Fd < 0) return -1;
  ERR_clear_error();
  int r;
  {
    TWaitScope scope(*s, TWait::Deadline);
    r = SSL_connect(s->Ssl);
  }
  bool verified = r == 1 && SSL_get_verify_result(s->Ssl) == X509_V_OK &&
                  SSL_get0_peer_certificate(s->Ssl) != nullptr;
  ERR_clear_error();
  if (!verified) return -1;
  s->Connected = true;
  return 1;
}

// One SSL_read in the given waiting mode: bytes, 0 at the end of the stream, -2 when
// nothing is there yet (NoWait), -1 on failure.
int32_t ReadOnce(TSession* s, void* buf, int32_t count, TWait wait) {
  ERR_clear_error();
  int r;
  {
    TWaitScope scope(*s, wait);
    r = SSL_read(s->Ssl, buf, count);
  }
  if (r > 0) return r;
  int err = SSL_get_error(s->Ssl, r);
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return -2;
  return -1;
}

// Decrypts the next record into the session's own buffer. SSL_peek is not used: we saw a
// read after a peek block waiting for a new record although the peek had shown bytes.
int32_t Fill(TSession* s, TWait wait) {
  if (s->PlainAt == s->Plain.size()) {
    s->Plain.clear();
    s->PlainAt = 0;
  }
  const size_t old = s->Plain.size();
  s->Plain.resize(old + kRecordLimit);
  const int32_t r = ReadOnce(s, s->Plain.data() + old, int32_t(kRecordLimit), wait);
  s->Plain.resize(old + size_t(r > 0 ? r : 0));
  return r;
}

// A read or peek: bytes, 0 at the end of the stream, or negative.
int32_t Receive(TSession* s, void* buf, int32_t count, bool peek) {
  if (!s || !s->Connected || !buf || count <= 0) return -1;
  if (s->Buffered() == 0) {
    if (!peek) return ReadOnce(s, buf, count, TWait::Block);
    const int32_t r = Fill(s, TWait::Block);
    if (r <= 0) return r;
  }
  const size_t n = std::min(size_t(count), s->Buffered());
  std::memcpy(buf, s->Plain.data() + s->PlainAt, n);
  if (!peek) s->PlainAt += n;
  return int32_t(n);
}

int32_t SSL_CALL SessionRead(TSSLHandle session, void* buf, int32_t count) {
  int32_t r = Receive(AsSession(session), buf, count, false);
  return r < 0 ? -1 : r;
}

int32_t SSL_CALL SessionPeek(TSSLHandle session, void* buf, int32_t count) {
  int32_t r = Receive(AsSession(session), buf, count, true);
  return r < 0 ? -1 : r;
}

int32_t SSL_CALL SessionPending(TSSLHandle session) {
  TSession* s = AsSession(session);
  if (!s || !s->Connected) return -1;
  if (s->Buffered() > 0) return int32_t(s->Buffered());
  // Takes in the records already on the socket: data, or only session tickets and the
  // like, which make the socket readable without anything to read.
  const int32_t r = Fill(s, TWait::NoWait);
  if (r == -2) return 0;
  if (r <= 0) return -1;
  return int32_t(s->Buffered());
}

int32_t SSL_CALL SessionWrite(TSSLHandle session, const void* buf, int32_t count) {
  TSession* s = AsSession(session);
  if (!s || !s->Connected || !buf || count <= 0) return -1;
  ERR_clear_error();
  // Partial writes are off, so success means the whole buffer went out.
  int r = SSL_write(s->Ssl, buf, count);
  ERR_clear_error();
  return r == count ? count : -1;
}

int32_t SSL_CALL SessionShutdown(TSSLHandle session) {
  TSession* s = AsSession(session);
  if (!s || !s->Connected) return 0;
  ERR_clear_error();
  int r;
  {
    // Sends our close notification only; the peer's is not waited for.
    TWaitScope scope(*s, TWait::Deadline);
    r = SSL_shutdown(s->Ssl);
  }
  ERR_clear_error();
  return r >= 0 ? 1 : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CreateSSLInterface(TSSLTable* table) {
  if (!table) return 0;
  *table = TSSLTable{};
  table->LibraryInit = LibraryInit;
  table->ClientMethod = ClientMethod;
  table->ContextNew = ContextNew;
  table->ContextFree = ContextFree;
  table->SessionNew = SessionNew;
  table->SessionFree = SessionFree;
  table->SessionSetSocket = SessionSetSocket;
  table->SessionConnect = SessionConnect;
  table->SessionWrite = SessionWrite;
  table->SessionRead = SessionRead;
  table->SessionShutdown = SessionShutdown;
  table->SessionPeek = SessionPeek;
  table->SessionSetHostName = SessionSetHostName;
  table->SessionPending = SessionPending;
  return 1;
}
