#pragma once
// The listening socket of a test server: on 127.0.0.1, on a port the system picks.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/os/Socket.h"

// Returns kInvalidSocket, after recording a failure that names the server, when it cannot.
inline TSocket ListenOnLoopback(int backlog, uint16_t& port, const char* server) {
  TSocket listener = SocketCreateTcp();
  SocketSetReuseAddress(listener);
  TSocketAddress at{kLoopbackAddress, 0};
  if (listener == kInvalidSocket || SocketBind(listener, at) != 0 ||
      SocketListen(listener, backlog) != 0 || SocketLocalAddress(listener, at) != 0) {
    ADD_FAILURE() << server << ": no listener, error " << SocketLastError();
    if (listener != kInvalidSocket) SocketClose(listener);
    return kInvalidSocket;
  }
  port = at.Port;
  return listener;
}
