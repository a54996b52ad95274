#pragma once
// A loopback server for tests: it accepts connections on 127.0.0.1 and plays a script to
// each one (send bytes, pause, read, close), recording every byte it receives. Every wait is
// bounded, so a test that goes wrong fails instead of hanging.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Socket.h"

class TScript {
 public:
  TScript& Send(std::string bytes);
  TScript& Pause(int ms);
  // Reads n more bytes (or until the peer closes or 5 s pass).
  TScript& Read(size_t n);
  // Reads on to the next occurrence of the marker.
  TScript& ReadUntil(std::string marker);
  // Sends back every byte it receives until the peer closes.
  TScript& Echo();
  TScript& Close();

  struct Step {
    enum Kind { kSend, kPause, kRead, kReadUntil, kEcho, kClose } kind;
    std::string bytes;
    size_t count = 0;
  };
  std::vector<Step> steps;
};

class TScriptServer {
 public:
  // Plays the script to each of up to `connections` connections, one after another, or, when
  // `parallel`, to each on a thread of its own.
  explicit TScriptServer(TScript script, int connections = 1, bool parallel = false);
  ~TScriptServer();

  uint16_t Port() const { return FPort; }
  std::u16string PortText() const;
  // Bytes received so far, all connections in order.
  std::string Received();
  int Accepted() const { return FAccepted; }
  // Waits (at most 5 s) until the server has received at least n bytes.
  bool WaitReceived(size_t n);

 private:
  void Run(int connections, bool parallel);
  void Play(TSocket peer);
  bool Readable(TSocket s, int ms);

  TScript FScript;
  TSocket FListener = kInvalidSocket;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::mutex FLock;
  std::string FReceived;
  std::thread FThread;
  std::vector<std::thread> FPlayers;
};

// A port on 127.0.0.1 that nothing listens on (it was bound a moment ago and released).
uint16_t ClosedPort();
