/*
 * Wraps Winsock in functions that use the program's own handle, address and error values. Most
 * calls go through Check, which turns SOCKET_ERROR into -1; the caller then reads the reason with
 * SocketLastError, on the same thread and before another socket call replaces it. Addresses are
 * IPv4 only: the address stays in network byte order, while the port is in host order outside the
 * sockaddr helpers. Winsock needs a successful SocketsStartup before the socket calls, and one
 * SocketsCleanup to match it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/os/Socket.h"

namespace {

SOCKET H(TSocket s) { return static_cast<SOCKET>(s); }
int Check(int r) { return r == SOCKET_ERROR ? -1 : r; }

sockaddr_in ToSockaddr(const TSocketAddress& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = a.Address;
  // Only the port is swapped; the address is already in network order. Port 8080 (0x1F90) is
  // stored as the bytes 1F 90.
  sa.sin_port = htons(a.Port);
  return sa;
}

TSocketAddress FromSockaddr(const sockaddr_in& sa) {
  TSocketAddress a;
  a.Address = sa.sin_addr.s_addr;
  a.Port = ntohs(sa.sin_port);
  return a;
}

}  // namespace

void SocketsStartup() {
  WSADATA data;
  // WSAStartup returns its error code directly, with zero for success, so Check does not fit here.
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) throw ESocketError(u"WSAStartup");
}

void SocketsCleanup() {
  if (WSACleanup() != 0) throw ESocketError(u"WSACleanup");
}

int SocketLastError() { return WSAGetLastError(); }

TSocket SocketCreateTcp() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // SOCKET is unsigned, so failure has to be compared with INVALID_SOCKET; a test for a negative
  // value would never match.
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<TSocket>(s);
}

int SocketClose(TSocket s) { return Check(closesocket(H(s))); }
int SocketShutdownBoth(TSocket s) { return Check(shutdown(H(s), SD_BOTH)); }

int SocketConnect(TSocket s, const TSocketAddress& to) {
  const sockaddr_in sa = ToSockaddr(to);
  return Check(connect(H(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

int SocketBind(TSocket s, const TSocketAddress& at) {
  const sockaddr_in sa = ToSockaddr(at);
  return Check(bind(H(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

int SocketListen(TSocket s, int backlog) { return Check(listen(H(s), backlog)); }

TSocket SocketAccept(TSocket s) {
  // The peer's address is not requested here; SocketPeerAddress can read it from the accepted
  // socket.
  const SOCKET a = accept(H(s), nullptr, nullptr);
  return a == INVALID_SOCKET ? kInvalidSocket : static_cast<TSocket>(a);
}

int SocketLocalAddress(TSocket s, TSocketAddress& at) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(H(s), reinterpret_cast<sockaddr*>(&sa), &len) == SOCKET_ERROR) return -1;
  // Reached only on success, so a failed query leaves the caller's address as it was.
  at = FromSockaddr(sa);
  return 0;
}

int SocketPeerAddress(TSocket s, TSocketAddress& at) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getpeername(H(s), reinterpret_cast<sockaddr*>(&sa), &len) == SOCKET_ERROR) return -1;
  at = FromSockaddr(sa);
  return 0;
}

int SocketRecv(TSocket s, void* buf, int count, int flags) {
  // Peeking leaves the bytes queued for the next read; other flag bits are dropped. For a non-zero
  // count, 0 means the peer has closed its sending side.
  return Check(recv(H(s), static_cast<char*>(buf), count, (flags & kSocketPeek) ? MSG_PEEK : 0));
}

int SocketSend(TSocket s, const void* buf, int count) {
  // A non-blocking socket may take fewer bytes than count, so the caller has to look at the result
  // and send the rest.
  return Check(send(H(s), static_cast<const char*>(buf), count, 0));
}

// Each pointer both selects a condition to watch and receives its answer; null means not watched,
// and the value it points to beforehand is not read.
int SocketSelect(TSocket s, bool* read, bool* write, bool* except, int32_t timeoutMs) {
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  if (read) FD_SET(H(s), &rs);
  if (write) FD_SET(H(s), &ws);
  if (except) FD_SET(H(s), &es);
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument. A negative timeout passes null and waits without limit,
  // while zero polls and returns at once.
  const int r = select(0, read ? &rs : nullptr, write ? &ws : nullptr, except ? &es : nullptr,
                       timeoutMs < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return -1;
  // select leaves only ready sockets in the sets, so after a timeout these answers are false.
  // After an error they are not written.
  if (read) *read = FD_ISSET(H(s), &rs);
  if (write) *write = FD_ISSET(H(s), &ws);
  if (except) *except = FD_ISSET(H(s), &es);
  return r;
}

int SocketSetNonBlocking(TSocket s, bool nonBlocking) {
  u_long on = nonBlocking ? 1 : 0;
  return Check(ioctlsocket(H(s), FIONBIO, &on));
}

int SocketSetOption(TSocket s, TSocketOption option, int32_t value) {
  const char* v = reinterpret_cast<const char*>(&value);
  switch (option) {
    case TSocketOption::SendTimeout:
      return Check(setsockopt(H(s), SOL_SOCKET, SO_SNDTIMEO, v, sizeof value));
    case TSocketOption::ReceiveTimeout:
      return Check(setsockopt(H(s), SOL_SOCKET, SO_RCVTIMEO, v, sizeof value));
    case TSocketOption::SendBuffer:
      return Check(setsockopt(H(s), SOL_SOCKET, SO_SNDBUF, v, sizeof value));
    case TSocketOption::ReceiveBuffer:
      return Check(setsockopt(H(s), SOL_SOCKET, SO_RCVBUF, v, sizeof value));
    case TSocketOption::NoDelay:
      return Check(setsockopt(H(s), IPPROTO_TCP, TCP_NODELAY, v, sizeof value));
  }
  // A value outside the enumeration gets here; setting the error lets SocketLastError explain the
  // -1 as it does for a failed call.
  WSASetLastError(WSAEINVAL);
  return -1;
}

int SocketSetLinger(TSocket s, uint16_t onOff, uint16_t seconds) {
  const linger l{onOff, seconds};
  return Check(
      setsockopt(H(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l));
}

int SocketSetReuseAddress(TSocket s) {
  // Windows lets a second socket steal a port with SO_REUSEADDR; a listener needs none.
  (void)s;
  return 0;
}

int SocketPendingError(TSocket s) {
  int e = 0;
  int len = sizeof e;
  // Reading SO_ERROR also clears it, so a second call does not report the same error again. If the
  // query itself fails, its own error is returned instead; 0 means nothing is pending.
  if (getsockopt(H(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) == SOCKET_ERROR) {
    return WSAGetLastError();
  }
  return e;
}

bool ParseIPv4(const std::string& text, uint32_t& address) {
  // inet_addr takes shorthand forms too; the four-part dotted form is the only one we accept.
  int parts = 1;
  for (char c : text) {
    if (c == '.')
      ++parts;
    else if (c < '0' || c > '9')
      return false;
  }
  if (parts != 4) return false;
  const unsigned long a = inet_addr(text.c_str());
  if (a == INADDR_NONE && text != "255.255.255.255") return false;
  address = static_cast<uint32_t>(a);
  return true;
}

bool ResolveIPv4(const std::string& host, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  // The hints ask for AF_INET only, which makes this cast valid. The first result is used, and it
  // is copied before the list is freed.
  address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return true;
}

bool LookupTcpService(const std::string& name, uint16_t& port) {
  // getservbyname keeps its answer per thread in Windows Sockets.
  const servent* found = getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return false;
  port = ntohs(static_cast<u_short>(found->s_port));
  return true;
}
