// The TLS engine on SChannel (SSPI): fills the table of SSLTable.h. Every session verifies
// the server's certificate chain and name itself, because credentials are acquired with
// manual validation (Wine never validates, and the rules stay the same on Windows).
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
// The Windows headers go in this order, one block each so that it stays. SCH_CREDENTIALS
// names UNICODE_STRING, from subauth.h.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>

#include <subauth.h>

#include <security.h>

#include <schannel.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tls/SSLTable.h"

namespace {

// A TLS record is at most 5 + 2^14 + 2048 bytes; this holds three, so a peer that claims a
// longer one fills it and fails instead of being waited for.
constexpr size_t kInputCapacity = 0x10000;
// How long one wait for the server may last during a handshake.
constexpr long kHandshakeWaitSeconds = 10;
// Pending takes in at most this much plaintext at once.
constexpr size_t kPendingLimit = 0x40000;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

struct Context {
  CredHandle Credentials{};
};

enum class State { Fresh, Open, Ended, Failed };

struct Session {
  Context* Owner = nullptr;
  SOCKET Socket = INVALID_SOCKET;
  std::wstring Host;
  CtxtHandle Security{};
  bool HaveSecurity = false;
  State Status = State::Fresh;
  SecPkgContext_StreamSizes Sizes{};
  // Received bytes not yet decrypted, and decrypted bytes not yet read.
  std::vector<char> In = std::vector<char>(kInputCapacity);
  size_t InUsed = 0;
  std::string Plain;
  size_t PlainPos = 0;
  std::vector<char> Out;

  size_t PlainAvailable() const { return Plain.size() - PlainPos; }
};

int SelectRead(SOCKET s, long seconds) {
  fd_set read;
  FD_ZERO(&read);
  FD_SET(s, &read);
  timeval wait{seconds, 0};
  return select(0, &read, nullptr, nullptr, &wait);
}

bool SendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    int sent = send(s, data, static_cast<int>(size), 0);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

// Sends an output token from SChannel and frees it.
bool SendToken(Session* s, SecBuffer& token) {
  bool ok = true;
  if (token.pvBuffer != nullptr) {
    ok = SendAll(s->Socket, static_cast<const char*>(token.pvBuffer), token.cbBuffer);
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
  }
  return ok;
}

// Receives more encrypted bytes; false when the buffer is full, the peer closed or failed.
// A handshake waits at most kHandshakeWaitSeconds; the data phase blocks like the socket.
bool ReceiveMore(Session* s, bool bounded, bool* closed = nullptr) {
  if (s->InUsed == s->In.size()) return false;
  if (bounded && SelectRead(s->Socket, kHandshakeWaitSeconds) != 1) return false;
  int got =
      recv(s->Socket, s->In.data() + s->InUsed, static_cast<int>(s->In.size() - s->InUsed), 0);
  if (got == 0 && closed != nullptr) *closed = true;
  if (got <= 0) return false;
  s->InUsed += got;
  return true;
}

// Keeps the bytes SChannel did not use at the front of the input buffer.
void KeepExtra(Session* s, const SecBuffer& extra) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= s->InUsed) {
    memmove(s->In.data(), s->In.data() + s->InUsed - extra.cbBuffer, extra.cbBuffer);
    s->InUsed = extra.cbBuffer;
  } else {
    s->InUsed = 0;
  }
}

// Runs InitializeSecurityContextW until the handshake is done. Without a context it starts
// one; with one it goes on from the bytes already in the input buffer (a renegotiation).
bool Handshake(Session* s) {
  DWORD attributes = 0;
  bool needInput = false;
  int certificateRequests = 0;
  if (!s->HaveSecurity) {
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    SECURITY_STATUS status = InitializeSecurityContextW(
        &s->Owner->Credentials, nullptr, const_cast<wchar_t*>(s->Host.c_str()), kContextFlags, 0, 0,
        nullptr, 0, &s->Security, &output, &attributes, nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) {
      if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
      if (status == SEC_E_OK) s->HaveSecurity = true;
      return false;
    }
    s->HaveSecurity = true;
    if (!SendToken(s, token)) return false;
    needInput = s->InUsed == 0;
  }
  for (;;) {
    if (needInput && !ReceiveMore(s, true)) return false;
    SecBuffer in[2] = {{static_cast<unsigned long>(s->InUsed), SECBUFFER_TOKEN, s->In.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc input{SECBUFFER_VERSION, 2, in};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    SECURITY_STATUS status = InitializeSecurityContextW(
        &s->Owner->Credentials, &s->Security, const_cast<wchar_t*>(s->Host.c_str()), kContextFlags,
        0, 0, &input, 0, nullptr, &output, &attributes, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
      needInput = true;
      continue;
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS && ++certificateRequests <= 2) {
      // We have no client certificate: calling again with the same input goes on without.
      if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
      needInput = false;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
      return false;
    }
    if (!SendToken(s, token)) return false;
    KeepExtra(s, in[1]);
    if (status == SEC_E_OK) return true;
    needInput = s->InUsed == 0;
  }
}

// The server's chain must end at a trusted root and name the host we asked for.
bool VerifyServer(Session* s) {
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(&s->Security, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
      cert == nullptr) {
    return false;
  }
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0,
                                    nullptr, &chain) != FALSE;
  // The policy check alone lets a chain through that stops short of any root (Wine says
  // CERT_TRUST_IS_PARTIAL_CHAIN and still passes it): the chain itself must be clean.
  if (ok && chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) ok = false;
  if (ok) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(s->Host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) &&
         result.dwError == 0;
  }
  if (chain) CertFreeCertificateChain(chain);
  CertFreeCertificateContext(cert);
  return ok;
}

enum class Step { Progress, NeedInput, Ended, Failed };

// Decrypts the first record of the input buffer into the plaintext buffer.
Step DecryptRecord(Session* s) {
  if (s->InUsed == 0) return Step::NeedInput;
  SecBuffer buffers[4] = {{static_cast<unsigned long>(s->InUsed), SECBUFFER_DATA, s->In.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status = DecryptMessage(&s->Security, &message, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    return s->InUsed == s->In.size() ? Step::Failed : Step::NeedInput;
  }
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
    return Step::Failed;
  }
  // The plaintext lies inside the input buffer, so it is copied before the rest is moved.
  size_t data = 0;
  SecBuffer extra{0, SECBUFFER_EMPTY, nullptr};
  for (const SecBuffer& b : buffers) {
    if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
      s->Plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      data += b.cbBuffer;
    }
    if (b.BufferType == SECBUFFER_EXTRA) extra = b;
  }
  KeepExtra(s, extra);
  if (status == SEC_I_CONTEXT_EXPIRED) return Step::Ended;
  if (status == SEC_I_RENEGOTIATE) {
    // The handshake messages (or, with TLS 1.3, session tickets) are in the extra bytes.
    return Handshake(s) && VerifyServer(s) ? Step::Progress : Step::Failed;
  }
  // Wine reports the peer's close notification as an empty record with nothing after it.
  if (data == 0 && s->InUsed == 0) return Step::Ended;
  return Step::Progress;
}

// Decrypts until plaintext is buffered, receiving (blocking) as needed; false at the end.
bool FillPlain(Session* s) {
  while (s->PlainAvailable() == 0) {
    if (s->Status != State::Open) return false;
    switch (DecryptRecord(s)) {
      case Step::Progress:
        break;
      case Step::NeedInput: {
        bool closed = false;
        if (!ReceiveMore(s, false, &closed)) s->Status = closed ? State::Ended : State::Failed;
        break;
      }
      case Step::Ended:
        s->Status = State::Ended;
        break;
      case Step::Failed:
        s->Status = State::Failed;
        break;
    }
  }
  return true;
}

int32_t Receive(Session* s, void* buf, int32_t count, bool peek) {
  if (s == nullptr || buf == nullptr || count < 0) return -1;
  if (s->Status == State::Fresh) return -1;
  if (count == 0) return 0;
  if (!FillPlain(s)) return s->Status == State::Ended ? 0 : -1;
  size_t n = s->PlainAvailable() < size_t(count) ? s->PlainAvailable() : size_t(count);
  memcpy(buf, s->Plain.data() + s->PlainPos, n);
  if (!peek) {
    s->PlainPos += n;
    if (s->PlainPos == s->Plain.size()) {
      s->Plain.clear();
      s->PlainPos = 0;
    }
  }
  return static_cast<int32_t>(n);
}

int32_t SSL_CALL LibraryInit() { return 1; }

TSSLHandle SSL_CALL ClientMethod() {
  static int method;
  return &method;
}

bool AcquireModern(CredHandle* credentials) {
  TLS_PARAMETERS tls{};
  tls.grbitDisabledProtocols = ~DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS cred{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &tls;
  return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                   SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                   credentials, nullptr) == SEC_E_OK;
}

// Systems before TLS 1.3 do not know SCH_CREDENTIALS.
bool AcquireClassic(CredHandle* credentials) {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                   SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                   credentials, nullptr) == SEC_E_OK;
}

TSSLHandle SSL_CALL ContextNew(TSSLHandle method) {
  if (method == nullptr) return nullptr;
  auto* context = new (std::nothrow) Context;
  if (context == nullptr) return nullptr;
  if (!AcquireModern(&context->Credentials) && !AcquireClassic(&context->Credentials)) {
    delete context;
    return nullptr;
  }
  return context;
}

void SSL_CALL ContextFree(TSSLHandle context) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr) return;
  FreeCredentialsHandle(&c->Credentials);
  delete c;
}

TSSLHandle SSL_CALL SessionNew(TSSLHandle context) {
  if (context == nullptr) return nullptr;
  try {
    auto* s = new Session;
    s->Owner = static_cast<Context*>(context);
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SSL_CALL SessionFree(TSSLHandle session) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr) return;
  if (s->HaveSecurity) DeleteSecurityContext(&s->Security);
  delete s;
}

int32_t SSL_CALL SessionSetSocket(TSSLHandle session, TSSLSocket socket) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || s->Status != State::Fresh) return 0;
  s->Socket = static_cast<SOCKET>(socket);
  return 1;
}

int32_t SSL_CALL SessionSetHostName(TSSLHandle session, const char* host) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || host == nullptr || *host == 0 || s->Status != State::Fresh) return 0;
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host, -1, nullptr, 0);
  if (size <= 1) return 0;
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host, -1, wide.data(), size);
  wide.resize(size - 1);
  s->Host = wide;
  return 1;
}

int32_t SSL_CALL SessionConnect(TSSLHandle session) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || s->Status != State::Fresh) return -1;
  // Without a name to check, the server cannot be verified: refuse before any byte is sent.
  if (s->Host.empty() || s->Socket == INVALID_SOCKET) return -1;
  s->Status = State::Failed;
  if (!Handshake(s) || !VerifyServer(s)) return -1;
  if (QueryContextAttributesW(&s->Security, SECPKG_ATTR_STREAM_SIZES, &s->Sizes) != SEC_E_OK ||
      s->Sizes.cbMaximumMessage == 0) {
    return -1;
  }
  s->Out.resize(s->Sizes.cbHeader + s->Sizes.cbMaximumMessage + s->Sizes.cbTrailer);
  s->Status = State::Open;
  return 1;
}

int32_t SSL_CALL SessionWrite(TSSLHandle session, const void* buf, int32_t count) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || s->Status != State::Open || buf == nullptr || count <= 0) return -1;
  const char* data = static_cast<const char*>(buf);
  for (int32_t done = 0; done < count;) {
    DWORD size = count - done < int32_t(s->Sizes.cbMaximumMessage) ? DWORD(count - done)
                                                                   : s->Sizes.cbMaximumMessage;
    char* record = s->Out.data();
    memcpy(record + s->Sizes.cbHeader, data + done, size);
    SecBuffer buffers[4] = {
        {s->Sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {size, SECBUFFER_DATA, record + s->Sizes.cbHeader},
        {s->Sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + s->Sizes.cbHeader + size},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&s->Security, 0, &message, 0) != SEC_E_OK ||
        !SendAll(s->Socket, record,
                 buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer)) {
      s->Status = State::Failed;
      return -1;
    }
    done += size;
  }
  return count;
}

int32_t SSL_CALL SessionRead(TSSLHandle session, void* buf, int32_t count) {
  return Receive(static_cast<Session*>(session), buf, count, false);
}

int32_t SSL_CALL SessionPeek(TSSLHandle session, void* buf, int32_t count) {
  return Receive(static_cast<Session*>(session), buf, count, true);
}

int32_t SSL_CALL SessionPending(TSSLHandle session) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || s->Status == State::Fresh) return -1;
  while (s->Status == State::Open && s->PlainAvailable() < kPendingLimit) {
    Step step = DecryptRecord(s);
    if (step == Step::Progress) continue;
    if (step == Step::Ended) s->Status = State::Ended;
    if (step == Step::Failed) s->Status = State::Failed;
    if (step != Step::NeedInput || SelectRead(s->Socket, 0) != 1) break;
    bool closed = false;
    if (!ReceiveMore(s, false, &closed)) s->Status = closed ? State::Ended : State::Failed;
  }
  if (s->PlainAvailable() > 0) return static_cast<int32_t>(s->PlainAvailable());
  return s->Status == State::Open ? 0 : -1;
}

int32_t SSL_CALL SessionShutdown(TSSLHandle session) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || !s->HaveSecurity || s->Status == State::Fresh) return -1;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&s->Security, &controlDesc) != SEC_E_OK) return -1;
  SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
  DWORD attributes = 0;
  SECURITY_STATUS status = InitializeSecurityContextW(
      &s->Owner->Credentials, &s->Security, const_cast<wchar_t*>(s->Host.c_str()), kContextFlags, 0,
      0, nullptr, 0, nullptr, &output, &attributes, nullptr);
  if (s->Status == State::Open) s->Status = State::Ended;
  bool sent = SendToken(s, token);
  return (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && sent ? 1 : -1;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t SSL_CALL CreateSSLInterface(TSSLTable* table) {
  if (table == nullptr) return 0;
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
