/*
 * Plays a fixed list of steps to each accepted connection and records what the client sends. The
 * TScript methods only append steps; Run accepts connections and Play carries the steps out,
 * either on the accepting thread or on one thread per connection. The script is read without a
 * lock because nothing changes it after construction, while FReceived is shared and guarded by
 * FLock.
 */
#include "tests/support/ScriptServer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/os/Text.h"
#include "tests/support/Loopback.h"

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr int kWaitMs = 5000;

}  // namespace

TScript& TScript::Send(std::string bytes) {
  steps.push_back({Step::kSend, std::move(bytes)});
  return *this;
}
TScript& TScript::Pause(int ms) {
  steps.push_back({Step::kPause, {}, size_t(ms)});
  return *this;
}
TScript& TScript::Read(size_t n) {
  steps.push_back({Step::kRead, {}, n});
  return *this;
}
TScript& TScript::ReadUntil(std::string marker) {
  steps.push_back({Step::kReadUntil, std::move(marker)});
  return *this;
}
TScript& TScript::Echo() {
  steps.push_back({Step::kEcho, {}});
  return *this;
}
TScript& TScript::Close() {
  steps.push_back({Step::kClose, {}});
  return *this;
}

TScriptServer::TScriptServer(TScript script, int connections, bool parallel)
    : FScript(std::move(script)) {
  FListener = ListenOnLoopback(16, FPort, "test server");
  if (FListener == kInvalidSocket) return;
  FThread = std::thread([this, connections, parallel] { Run(connections, parallel); });
}

TScriptServer::~TScriptServer() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  // Only after FThread has ended is FPlayers complete, since Run adds to it.
  for (std::thread& player : FPlayers) player.join();
  if (FListener != kInvalidSocket) SocketClose(FListener);
}

std::u16string TScriptServer::PortText() const { return IntToText(FPort); }

std::string TScriptServer::Received() {
  std::lock_guard<std::mutex> lock(FLock);
  return FReceived;
}

bool TScriptServer::WaitReceived(size_t n) {
  for (int waited = 0; waited < kWaitMs; waited += 5) {
    if (Received().size() >= n) return true;
    Sleep(5);
  }
  return false;
}

bool TScriptServer::Readable(TSocket s, int ms) {
  bool readable = false;
  return SocketSelect(s, &readable, nullptr, nullptr, ms) > 0 && readable;
}

void TScriptServer::Run(int connections, bool parallel) {
  for (int i = 0; i < connections && !FStop; ++i) {
    // Wait for the client in short steps, so that the destructor is never kept waiting.
    bool ready = false;
    while (!FStop && !ready) ready = Readable(FListener, 20);
    if (!ready) return;
    const TSocket peer = SocketAccept(FListener);
    if (peer == kInvalidSocket) return;
    ++FAccepted;
    if (parallel) {
      FPlayers.emplace_back([this, peer] { Play(peer); });
    } else {
      // The next client is not accepted until Play returns, which without a Close step means
      // waiting for this one to leave or for the final wait to run out.
      Play(peer);
    }
  }
}

void TScriptServer::Play(TSocket peer) {
  std::string mine;  // this connection's bytes
  size_t at = 0;     // how far the script has read them
  char buf[4096];
  // Read steps count in mine, so parallel connections do not satisfy each other's reads; FReceived
  // joins the bytes of all of them.
  auto record = [&](const char* p, int n) {
    mine.append(p, size_t(n));
    std::lock_guard<std::mutex> lock(FLock);
    FReceived.append(p, size_t(n));
  };
  // One read of what is there; false when the peer closed or nothing came in time.
  auto take = [&](int ms) {
    if (!Readable(peer, ms)) return false;
    const int n = SocketRecv(peer, buf, sizeof buf, 0);
    if (n <= 0) return false;
    record(buf, n);
    return true;
  };
  bool open = true;
  for (const TScript::Step& step : FScript.steps) {
    if (FStop) break;
    switch (step.kind) {
      case TScript::Step::kSend: {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          const int n = SocketSend(peer, step.bytes.data() + sent, int(step.bytes.size() - sent));
          // Leaves only the sending loop; the script goes on with its next step.
          if (n <= 0) break;
          sent += size_t(n);
        }
        break;
      }
      case TScript::Step::kPause:
        Sleep(int(step.count));
        break;
      case TScript::Step::kRead:
        // One receive may bring more than was asked for. If 10 bytes arrive for Read(4), at
        // becomes 4 and a following Read(6) finishes without touching the socket. The 5 s limit
        // starts anew with each receive.
        while (mine.size() < at + step.count && take(kWaitMs)) {
        }
        at = std::min(mine.size(), at + step.count);
        break;
      case TScript::Step::kReadUntil: {
        size_t found;
        // Searching all the bytes from at again after each receive finds a marker split between
        // two of them. Without a match, everything received counts as read.
        while ((found = mine.find(step.bytes, at)) == std::string::npos && take(kWaitMs)) {
        }
        at = found == std::string::npos ? mine.size() : found + step.bytes.size();
        break;
      }
      case TScript::Step::kEcho: {
        const uint32_t deadline = 10 * kWaitMs;
        // Counts passes rather than time: each adds 20, even when data was ready at once, so the
        // echo ends after 2500 passes at most. Bytes received by earlier steps are not echoed.
        for (uint32_t spent = 0; spent < deadline && !FStop; spent += 20) {
          if (!Readable(peer, 20)) continue;
          const int n = SocketRecv(peer, buf, sizeof buf, 0);
          if (n <= 0) break;
          record(buf, n);
          if (SocketSend(peer, buf, n) != n) break;
        }
        break;
      }
      case TScript::Step::kClose:
        SocketClose(peer);
        open = false;
        break;
    }
    // Skips the remaining steps and the close at the end, so the socket is closed once.
    if (!open) return;
  }
  // Script done: keep the connection until the peer closes it or the server stops.
  for (int spent = 0; spent < 4 * kWaitMs && !FStop; spent += 20) {
    if (Readable(peer, 20)) {
      const int n = SocketRecv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      record(buf, n);
    }
  }
  SocketClose(peer);
}

uint16_t ClosedPort() {
  const TSocket s = SocketCreateTcp();
  // Port 0 lets the system choose, and SocketLocalAddress puts the chosen port into at. Nothing
  // reserves it after the close.
  TSocketAddress at{kLoopbackAddress, 0};
  SocketBind(s, at);
  SocketLocalAddress(s, at);
  SocketClose(s);
  return at.Port;
}
