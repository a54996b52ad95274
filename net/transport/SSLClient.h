#pragma once
// One TLS client session over a connected socket that it does not own. The server must
// prove it is the host the connection was asked to reach, through a chain to a root the
// system trusts; without an engine that can check that, no session starts.
#include <string>

#include "platform/os/Object.h"
#include "platform/os/Socket.h"
#include "tls/SSLTable.h"

class TSSLClient : public TObject {
 public:
  TSSLClient(TSocket socket, const std::u16string& hostName);
  ~TSSLClient() override;
  TSSLClient(const TSSLClient&) = delete;
  TSSLClient& operator=(const TSSLClient&) = delete;

  // The handshake, with the server's verification. False when no session can be made.
  bool Connect();
  int32_t Peek(void* buf, int32_t count);
  int32_t Read(void* buf, int32_t count);
  int32_t Write(const void* buf, int32_t count);
  // Whether the engine can tell Pending; older engines cannot.
  bool CanTellPending() const;
  // Decrypted bytes that a read delivers at once; negative once the session has ended.
  int32_t Pending();
  void Shutdown();

  TSocket Socket;
  TSSLHandle Handle = nullptr;
  TSSLHandle Context = nullptr;
  TSSLHandle Method = nullptr;

 private:
  std::string FHostName;  // UTF-8
};
