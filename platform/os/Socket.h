#pragma once
// A thin layer over Windows Sockets and POSIX sockets: IPv4 TCP only, blocking by default.
// Every call returns what the system call returns (-1 on failure); SocketLastError gives the
// reason as a Windows Sockets code on both systems, so callers compare one set of numbers.
#include <cstdint>
#include <string>

#include "platform/os/Exception.h"

using TSocket = uintptr_t;
constexpr TSocket kInvalidSocket = ~TSocket(0);

// Windows Sockets error codes that callers look at.
constexpr int kWsaEINTR = 10004;
constexpr int kWsaEBADF = 10009;
constexpr int kWsaEINVAL = 10022;
constexpr int kWsaEWOULDBLOCK = 10035;
constexpr int kWsaEINPROGRESS = 10036;
constexpr int kWsaENOTSOCK = 10038;
constexpr int kWsaEADDRINUSE = 10048;
constexpr int kWsaEADDRNOTAVAIL = 10049;
constexpr int kWsaENETUNREACH = 10051;
constexpr int kWsaECONNABORTED = 10053;
constexpr int kWsaECONNRESET = 10054;
constexpr int kWsaENOTCONN = 10057;
constexpr int kWsaESHUTDOWN = 10058;
constexpr int kWsaETIMEDOUT = 10060;
constexpr int kWsaECONNREFUSED = 10061;
constexpr int kWsaEHOSTUNREACH = 10065;
constexpr int kWsaHOST_NOT_FOUND = 11001;

class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// Starts Windows Sockets 1.1 (raises ESocketError "WSAStartup") and cleans it up (raises
// "WSACleanup"). On Linux they only make a write to a closed peer an error, not a signal.
void SocketsStartup();
void SocketsCleanup();

// An IPv4 address in network byte order and a port in host byte order.
struct TSocketAddress {
  uint32_t Address = 0;
  uint16_t Port = 0;
};
constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1 in network byte order

int SocketLastError();

TSocket SocketCreateTcp();
int SocketClose(TSocket s);
int SocketShutdownBoth(TSocket s);
int SocketConnect(TSocket s, const TSocketAddress& to);
int SocketBind(TSocket s, const TSocketAddress& at);
int SocketListen(TSocket s, int backlog);
TSocket SocketAccept(TSocket s);
// The address the socket is bound to (for a listener on port 0, the port it got).
int SocketLocalAddress(TSocket s, TSocketAddress& at);
// The address of the other end of a connected socket.
int SocketPeerAddress(TSocket s, TSocketAddress& at);

constexpr int kSocketPeek = 1;  // flag for SocketRecv
int SocketRecv(TSocket s, void* buf, int count, int flags);
int SocketSend(TSocket s, const void* buf, int count);

// One select over the requested sets; a negative time-out waits without limit. Each flag
// pointer that is not null is set to whether the socket is in that set.
int SocketSelect(TSocket s, bool* read, bool* write, bool* except, int32_t timeoutMs);

int SocketSetNonBlocking(TSocket s, bool nonBlocking);

enum class TSocketOption { SendTimeout, ReceiveTimeout, SendBuffer, ReceiveBuffer, NoDelay };
// Time-outs are in milliseconds (each system gets them in its own form).
int SocketSetOption(TSocket s, TSocketOption option, int32_t value);
int SocketSetLinger(TSocket s, uint16_t onOff, uint16_t seconds);
int SocketSetReuseAddress(TSocket s);
// The pending error of a socket (SO_ERROR), as a Windows Sockets code; 0 when none.
int SocketPendingError(TSocket s);

// Dotted IPv4 text; false when it is not one.
bool ParseIPv4(const std::string& text, uint32_t& address);
// The first IPv4 address of a host name; false when the look-up fails.
bool ResolveIPv4(const std::string& host, uint32_t& address);
// A TCP service name such as "http"; false when the system does not know it.
bool LookupTcpService(const std::string& name, uint16_t& port);
