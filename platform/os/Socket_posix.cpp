/*
 * Carries out the socket calls on Linux descriptors and reports failures in Windows Sockets
 * numbers. A TSocket is the descriptor widened to uintptr_t, and Fd narrows it back. Check and
 * Fail translate errno into a per-thread value that SocketLastError returns; address parsing, the
 * look-ups and SocketPendingError leave that value alone. Addresses pass through ToSockaddr and
 * FromSockaddr, where only the port changes byte order.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/Socket.h"

namespace {

int Fd(TSocket s) { return static_cast<int>(s); }

// Linux error numbers differ from the BSD numbers that Windows Sockets codes are built on.
int ToWsa(int e) {
  switch (e) {
    case EINTR:
      return kWsaEINTR;
    case EBADF:
      return kWsaEBADF;
    case EINVAL:
      return kWsaEINVAL;
    // EAGAIN is the same number on Linux, so this also covers a blocking call that runs into
    // SO_RCVTIMEO or SO_SNDTIMEO.
    case EWOULDBLOCK:
      return kWsaEWOULDBLOCK;
    case EINPROGRESS:
      return kWsaEINPROGRESS;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return kWsaENOTSOCK;
    case EADDRINUSE:
      return kWsaEADDRINUSE;
    case EADDRNOTAVAIL:
      return kWsaEADDRNOTAVAIL;
    case ENETUNREACH:
      return kWsaENETUNREACH;
    case ECONNABORTED:
      return kWsaECONNABORTED;
    case ECONNRESET:
      return kWsaECONNRESET;
    case ENOTCONN:
      return kWsaENOTCONN;
    case EPIPE:
      return kWsaESHUTDOWN;
    case ETIMEDOUT:
      return kWsaETIMEDOUT;
    case ECONNREFUSED:
      return kWsaECONNREFUSED;
    case EHOSTUNREACH:
      return kWsaEHOSTUNREACH;
    case EACCES:
      return 10013;
    case EMFILE:
      return 10024;
    case EMSGSIZE:
      return 10040;
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    // Other numbers pass unchanged; Linux ones stay far below 10000, so they cannot be taken for a
    // Windows Sockets code.
    default:
      return e;
  }
}

// A successful call does not reset this, so it is meaningful only right after a failure on the
// same thread.
thread_local int tLastError = 0;

// Must run directly after the failed call, before another one can overwrite errno.
int Fail() {
  tLastError = ToWsa(errno);
  return -1;
}
int Check(int r) { return r < 0 ? Fail() : r; }

sockaddr_in ToSockaddr(const TSocketAddress& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = a.Address;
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

// The setting holds for the whole process, so it also covers writes made without the MSG_NOSIGNAL
// that SocketSend passes.
void SocketsStartup() { signal(SIGPIPE, SIG_IGN); }
void SocketsCleanup() {}

int SocketLastError() { return tLastError; }

TSocket SocketCreateTcp() {
  // Close-on-exec keeps the descriptor out of programs this process starts.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  return static_cast<TSocket>(fd);
}

int SocketClose(TSocket s) { return Check(close(Fd(s))); }
int SocketShutdownBoth(TSocket s) { return Check(shutdown(Fd(s), SHUT_RDWR)); }

int SocketConnect(TSocket s, const TSocketAddress& to) {
  // Windows refuses the "any" address as a destination; Linux would reach this machine.
  if (to.Address == 0) {
    tLastError = kWsaEADDRNOTAVAIL;
    return -1;
  }
  const sockaddr_in sa = ToSockaddr(to);
  int r;
  do {
    r = connect(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  return Check(r);
}

int SocketBind(TSocket s, const TSocketAddress& at) {
  const sockaddr_in sa = ToSockaddr(at);
  return Check(bind(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

int SocketListen(TSocket s, int backlog) { return Check(listen(Fd(s), backlog)); }

TSocket SocketAccept(TSocket s) {
  int fd;
  // An interrupting signal is not reported as a failure; the call is simply made again.
  do {
    fd = accept4(Fd(s), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  return static_cast<TSocket>(fd);
}

int SocketLocalAddress(TSocket s, TSocketAddress& at) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) < 0) return Fail();
  at = FromSockaddr(sa);
  return 0;
}

int SocketPeerAddress(TSocket s, TSocketAddress& at) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) < 0) return Fail();
  at = FromSockaddr(sa);
  return 0;
}

int SocketRecv(TSocket s, void* buf, int count, int flags) {
  ssize_t r;
  do {
    // A negative count would become a huge size_t, so it is passed as 0. Flags other than
    // kSocketPeek are dropped.
    r = recv(Fd(s), buf, size_t(count < 0 ? 0 : count), (flags & kSocketPeek) ? MSG_PEEK : 0);
  } while (r < 0 && errno == EINTR);
  // With a count above 0, a result of 0 means that the peer has closed its sending side.
  return r < 0 ? Fail() : static_cast<int>(r);
}

int SocketSend(TSocket s, const void* buf, int count) {
  ssize_t r;
  do {
    // The system may take fewer bytes than count; sending the rest is up to the caller.
    r = send(Fd(s), buf, size_t(count < 0 ? 0 : count), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? Fail() : static_cast<int>(r);
}

int SocketSelect(TSocket s, bool* read, bool* write, bool* except, int32_t timeoutMs) {
  const int fd = Fd(s);
  // FD_SET must not be given a descriptor outside 0 to FD_SETSIZE - 1. kInvalidSocket narrows to
  // -1 and stops here too.
  if (fd < 0 || fd >= FD_SETSIZE) {
    tLastError = kWsaEINVAL;
    return -1;
  }
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  if (read) FD_SET(fd, &rs);
  if (write) FD_SET(fd, &ws);
  if (except) FD_SET(fd, &es);
  // 1500 ms gives 1 s and 500000 microseconds. For a negative time-out tv is not used: select gets
  // null.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int r = select(fd + 1, read ? &rs : nullptr, write ? &ws : nullptr, except ? &es : nullptr,
                       timeoutMs < 0 ? nullptr : &tv);
  if (r < 0) return Fail();
  // On a time-out select empties the sets, so r is 0 and each requested flag becomes false. After
  // a failure the flags keep their old values.
  if (read) *read = FD_ISSET(fd, &rs);
  if (write) *write = FD_ISSET(fd, &ws);
  if (except) *except = FD_ISSET(fd, &es);
  return r;
}

int SocketSetNonBlocking(TSocket s, bool nonBlocking) {
  // The present flags are read first so that only O_NONBLOCK changes.
  const int flags = fcntl(Fd(s), F_GETFL);
  if (flags < 0) return Fail();
  return Check(fcntl(Fd(s), F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

int SocketSetOption(TSocket s, TSocketOption option, int32_t value) {
  switch (option) {
    case TSocketOption::SendTimeout:
    case TSocketOption::ReceiveTimeout: {
      // 2500 ms gives 2 s and 500000 microseconds; 0 means no time-out.
      const timeval tv{value / 1000, (value % 1000) * 1000};
      const int name = option == TSocketOption::SendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO;
      return Check(setsockopt(Fd(s), SOL_SOCKET, name, &tv, sizeof tv));
    }
    case TSocketOption::SendBuffer:
      return Check(setsockopt(Fd(s), SOL_SOCKET, SO_SNDBUF, &value, sizeof value));
    case TSocketOption::ReceiveBuffer:
      return Check(setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &value, sizeof value));
    case TSocketOption::NoDelay: {
      const int on = value != 0;
      return Check(setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
    }
  }
  // Reached only with a value outside the enumeration, since each case above returns.
  tLastError = kWsaEINVAL;
  return -1;
}

int SocketSetLinger(TSocket s, uint16_t onOff, uint16_t seconds) {
  // On with 0 seconds makes closing discard unsent data and reset the connection.
  const linger l{onOff, seconds};
  return Check(setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l));
}

int SocketSetReuseAddress(TSocket s) {
  const int on = 1;
  return Check(setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
}

int SocketPendingError(TSocket s) {
  int e = 0;
  socklen_t len = sizeof e;
  // Reading SO_ERROR also clears it, so a pending error is reported once. If the read itself
  // fails, the reason for that is returned instead.
  if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &e, &len) < 0) return ToWsa(errno);
  return e == 0 ? 0 : ToWsa(e);
}

bool ParseIPv4(const std::string& text, uint32_t& address) {
  in_addr a{};
  // inet_pton wants all four decimal parts, so "127.1" is refused, and it delivers network byte
  // order.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = a.s_addr;
  return true;
}

bool ResolveIPv4(const std::string& host, uint32_t& address) {
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return true;
}

bool LookupTcpService(const std::string& name, uint16_t& port) {
  servent entry{}, *found = nullptr;
  char buffer[1024];
  // An unknown name can also return 0 with found left null, so both are tested. The entry's
  // strings live in buffer.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  // s_port is an int holding a port in network order: on a little-endian machine "http" is 0x5000,
  // which becomes 80.
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}
