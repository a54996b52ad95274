/*
 * Runs one TLS session through the function table of the loaded engine. The constructor prepares
 * the engine and a context, Connect creates the session handle and does the handshake, and the
 * data calls then work on that handle. Shutdown ends the session but keeps the context for the
 * destructor.
 */
#include "net/transport/SSLClient.h"

#include "net/transport/SSLInterface.h"
#include "platform/os/Text.h"

namespace {
const TSSLTable& Engine() { return SSLInterface().Table; }
}  // namespace

TSSLClient::TSSLClient(TSocket socket, const std::u16string& hostName)
    : Socket(socket), FHostName(TextToUtf8(hostName)) {
  InitSSLInterface();
  // Without the library these slots are empty, Context stays null, and Connect returns false.
  if (Engine().ClientMethod) Method = Engine().ClientMethod();
  if (Engine().ContextNew) Context = Engine().ContextNew(Method);
}

TSSLClient::~TSSLClient() {
  // The session goes before the context it was made from.
  Shutdown();
  if (Context && Engine().ContextFree) Engine().ContextFree(Context);
}

bool TSSLClient::Connect() {
  const TSSLTable& e = Engine();
  // Every call of a session must be there, the host-name check included.
  if (!Context || !e.SessionNew || !e.SessionFree || !e.SessionSetSocket || !e.SessionSetHostName ||
      !e.SessionConnect || !e.SessionRead || !e.SessionWrite || !e.SessionPeek ||
      !e.SessionShutdown) {
    return false;
  }
  Handle = e.SessionNew(Context);
  if (!Handle) return false;
  e.SessionSetSocket(Handle, static_cast<TSSLSocket>(Socket));
  // The name must be set before the handshake, and an empty one is refused. After a failure from
  // here on, Handle stays set until Shutdown frees it.
  if (FHostName.empty() || e.SessionSetHostName(Handle, FHostName.c_str()) <= 0) return false;
  return e.SessionConnect(Handle) > 0;
}

int32_t TSSLClient::Peek(void* buf, int32_t count) {
  return Handle ? Engine().SessionPeek(Handle, buf, count) : -1;
}

int32_t TSSLClient::Read(void* buf, int32_t count) {
  return Handle ? Engine().SessionRead(Handle, buf, count) : -1;
}

int32_t TSSLClient::Write(const void* buf, int32_t count) {
  return Handle ? Engine().SessionWrite(Handle, buf, count) : -1;
}

bool TSSLClient::CanTellPending() const { return Handle && Engine().SessionPending; }

int32_t TSSLClient::Pending() { return CanTellPending() ? Engine().SessionPending(Handle) : 0; }

void TSSLClient::Shutdown() {
  // Lets the destructor follow an explicit Shutdown without freeing the session twice.
  if (!Handle) return;
  Engine().SessionShutdown(Handle);
  Engine().SessionFree(Handle);
  Handle = nullptr;
}
