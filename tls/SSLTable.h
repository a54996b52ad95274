#pragma once
// The table of entry points that a TLS engine library fills in. The engine exports one
// function, CreateSSLInterface, which writes its entry points into the table it is given.
// The table only grows at the end: slots 17 and 18 came after the first seventeen, so a
// caller must treat an empty slot as "not offered".
//
// Handles are pointer-sized opaque values, none = nullptr. Socket handles are passed as
// TSSLSocket: SOCKET on Windows, the file descriptor on Linux (all bits set = none).
#include <cstdint>

#if defined(_WIN32)
#define SSL_CALL __stdcall
#else
#define SSL_CALL
#endif

using TSSLHandle = void*;
using TSSLSocket = uintptr_t;

extern "C" {
using TSSLLibraryInit = int32_t(SSL_CALL*)();
using TSSLClientMethod = TSSLHandle(SSL_CALL*)();
using TSSLContextNew = TSSLHandle(SSL_CALL*)(TSSLHandle method);
using TSSLContextFree = void(SSL_CALL*)(TSSLHandle context);
using TSSLSessionNew = TSSLHandle(SSL_CALL*)(TSSLHandle context);
using TSSLSessionFree = void(SSL_CALL*)(TSSLHandle session);
using TSSLSessionSetSocket = int32_t(SSL_CALL*)(TSSLHandle session, TSSLSocket socket);
// Above 0: the handshake is done and the server was verified.
using TSSLSessionConnect = int32_t(SSL_CALL*)(TSSLHandle session);
// Bytes written; 0 or negative on failure.
using TSSLSessionWrite = int32_t(SSL_CALL*)(TSSLHandle session, const void* buf, int32_t count);
// Bytes read; 0 when the peer closed; negative on failure. Peek leaves the bytes readable.
using TSSLSessionRead = int32_t(SSL_CALL*)(TSSLHandle session, void* buf, int32_t count);
using TSSLSessionShutdown = int32_t(SSL_CALL*)(TSSLHandle session);
// The host name (NUL-terminated UTF-8) that the server's certificate must name; also sent as
// SNI when it is a name. Must be called before SessionConnect, which fails without it.
// Returns 1 when stored, 0 when refused.
using TSSLSessionSetHostName = int32_t(SSL_CALL*)(TSSLHandle session, const char* host);
// Decrypted bytes a read would deliver at once. First takes in, without waiting, whatever TLS
// records have already arrived on the socket. 0 when none; negative when the session has
// ended (close notification, the peer's close or a failure).
using TSSLSessionPending = int32_t(SSL_CALL*)(TSSLHandle session);
}

struct TSSLTable {
  TSSLLibraryInit LibraryInit;  // 0
  void* Reserved1;
  void* Reserved2;
  TSSLClientMethod ClientMethod;  // 3
  void* Reserved4;
  void* Reserved5;
  TSSLContextNew ContextNew;                  // 6
  TSSLContextFree ContextFree;                // 7
  TSSLSessionNew SessionNew;                  // 8
  TSSLSessionFree SessionFree;                // 9
  TSSLSessionSetSocket SessionSetSocket;      // 10
  TSSLSessionConnect SessionConnect;          // 11
  TSSLSessionWrite SessionWrite;              // 12
  TSSLSessionRead SessionRead;                // 13
  TSSLSessionShutdown SessionShutdown;        // 14
  void* Reserved15;                           // 15
  TSSLSessionRead SessionPeek;                // 16
  TSSLSessionSetHostName SessionSetHostName;  // 17
  TSSLSessionPending SessionPending;          // 18
};
constexpr int kSSLTableSlots = 19;
static_assert(sizeof(TSSLTable) == kSSLTableSlots * sizeof(void*), "one pointer per slot");

// The engine's one export. The result is not used.
extern "C" using TCreateSSLInterface = int32_t(SSL_CALL*)(TSSLTable * table);
