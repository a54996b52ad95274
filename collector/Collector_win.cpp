// Windows: a thread per connection. A worker serves one connection at a time and is kept for
// the next when it ends. The service's store is Linux's only, so there is no sink here.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "collector/Collector.h"
#include "collector/CollectorHttp.h"
#include "platform/os/Exception.h"

using namespace collector_http;

// One connection's socket (non-blocking) and the bytes read from it but not yet used.
class TCollector::TPeer {
 public:
  TPeer(TSocket s, const std::atomic<bool>& stop, const TCollectorLimits& limits)
      : FSocket(s), FStop(stop), FLimits(limits) {}
  ~TPeer() { SocketClose(FSocket); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  // Appends what arrives next to In; false when the peer closed or failed, nothing came for
  // the idle time, the request's own deadline passed, or the collector stops.
  bool ReadMore(Clock::time_point requestDeadline = Clock::time_point::max()) {
    const auto deadline =
        std::min(Clock::now() + std::chrono::milliseconds(FLimits.IdleMs), requestDeadline);
    // The socket does not block: read first, and wait only when nothing has come yet.
    bool readable = true;
    while (!FStop && Clock::now() < deadline) {
      if (!readable) {
        if (SocketSelect(FSocket, &readable, nullptr, nullptr, kStepMs) < 0) return false;
        if (!readable) continue;
      }
      char buf[16384];
      const int n = SocketRecv(FSocket, buf, sizeof buf, 0);
      if (n > 0) {
        In.append(buf, size_t(n));
        return true;
      }
      if (n == 0 || SocketLastError() != kWsaEWOULDBLOCK) return false;
      readable = false;
    }
    return false;
  }

  // False when the bytes could not all be sent: the peer is gone, took nothing for the idle
  // time, or the collector stops.
  bool SendAll(std::string_view bytes) {
    auto deadline = Clock::now() + std::chrono::milliseconds(FLimits.IdleMs);
    while (!bytes.empty()) {
      const int n = SocketSend(FSocket, bytes.data(), int(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(size_t(n));
        deadline = Clock::now() + std::chrono::milliseconds(FLimits.IdleMs);
        continue;
      }
      if (n < 0 && SocketLastError() != kWsaEWOULDBLOCK) return false;
      bool writable = false;
      while (!writable) {
        if (FStop || Clock::now() >= deadline) return false;
        if (SocketSelect(FSocket, nullptr, &writable, nullptr, kStepMs) < 0) return false;
      }
    }
    return true;
  }

  // Before closing after an answer that ends the connection early: a socket closed with
  // unread bytes resets the connection, and the reset can overtake the answer on its way to
  // the peer. So take what the peer still sends until it closes or pauses.
  void Drain() {
    const auto end = Clock::now() + std::chrono::milliseconds(kDrainMs);
    In.clear();
    while (!FStop && Clock::now() < end) {
      bool readable = false;
      if (SocketSelect(FSocket, &readable, nullptr, nullptr, kDrainPauseMs) <= 0 || !readable) {
        return;
      }
      char buf[16384];
      const int n = SocketRecv(FSocket, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && SocketLastError() != kWsaEWOULDBLOCK)) return;
    }
  }

  // Waits up to ms; true when the peer has closed or the connection failed meanwhile. Bytes
  // it sends ahead (a pipelined request) stay unread for later.
  bool Gone(int32_t ms) {
    bool readable = false;
    if (SocketSelect(FSocket, &readable, nullptr, nullptr, ms) < 0) return true;
    if (!readable) return false;
    char byte;
    const int n = SocketRecv(FSocket, &byte, 1, kSocketPeek);
    if (n == 0 || (n < 0 && SocketLastError() != kWsaEWOULDBLOCK)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }

  std::string In;
  const TCollectorLimits& Limits() const { return FLimits; }

 private:
  TSocket FSocket;
  const std::atomic<bool>& FStop;
  const TCollectorLimits& FLimits;
};

namespace {

using TPeer = TCollector::TPeer;
using TIncoming = TCollector::TIncoming;

// Holds an answer back for delayMs, watching the connection: false when the collector stops
// or the peer goes away first.
bool Hold(TPeer& peer, int32_t delayMs, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  while (Clock::now() < deadline) {
    if (stop || peer.Gone(kStepMs)) return false;
  }
  return !stop;
}

// One request off the connection: its head and its body, checked. A request that cannot be
// taken is answered with its error here. False when the connection is done.
bool ReadRequest(TPeer& peer, TIncoming& in) {
  // The request's time starts with its first byte: a kept-alive connection may wait for it.
  auto deadline = Clock::time_point::max();
  THeadScanner scanner;
  bool continued = false;
  for (;;) {
    const TParse parse = ParseRequest(peer.In, peer.Limits(), scanner, in);
    if (parse == TParse::Done) return true;
    if (parse == TParse::Fail) {
      peer.SendAll(FailAnswer(in));
      peer.Drain();
      return false;
    }
    if (in.AwaitsContinue && !continued) {
      continued = true;
      if (!peer.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    if (deadline == Clock::time_point::max() && !peer.In.empty()) {
      deadline = Clock::now() + std::chrono::milliseconds(peer.Limits().RequestMs);
    }
    if (!peer.ReadMore(deadline)) return false;
  }
}

}  // namespace

void TCollector::Start() {
  if (FOptions.Sink) throw Exception(u"collector: no store in the Windows build");
  try {
    FListenThread = std::thread([this] { Listen(); });
  } catch (const std::system_error&) {
    throw Exception(u"collector: no thread");
  }
}

void TCollector::Stop() {
  FListenThread.join();
  { std::lock_guard<std::mutex> lock(FPool); }
  FPoolChanged.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
  for (const TSocket s : FWaiting) SocketClose(s);
}

void TCollector::Listen() {
  // After an accept the next one is tried at once: clients that connect in a crowd are taken
  // one after another, and the listener waits only when none is left.
  bool more = false;
  while (!FStop) {
    if (!more) {
      if (SocketSelect(FListener, &more, nullptr, nullptr, kStepMs) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        continue;
      }
      if (!more) continue;
    }
    const TSocket peer = SocketAccept(FListener);
    if (peer == kInvalidSocket) {
      more = false;
      // Gone before we took it (would block), or out of descriptors: try again a step later
      // rather than spin on a listener that stays readable.
      if (SocketLastError() != kWsaEWOULDBLOCK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
      }
      continue;
    }
    ++FAccepted;
    if (FOptions.Mode == TCollectorMode::Close || !Dispatch(peer)) SocketClose(peer);
  }
}

bool TCollector::Dispatch(TSocket peer) {
  std::lock_guard<std::mutex> lock(FPool);
  if (FOpen >= FOptions.Limits.Connections) return false;
  if (FWaiting.size() >= FIdle) {
    // A worker counts as idle from its start, so that a crowd of connections arriving before
    // the new workers run does not start a worker each more than once.
    try {
      FWorkers.emplace_back([this] { Work(); });
      ++FIdle;
    } catch (const std::system_error&) {
      if (FIdle == 0) return false;
    }
  }
  ++FOpen;
  FWaiting.push_back(peer);
  FPoolChanged.notify_one();
  return true;
}

void TCollector::Work() {
  std::unique_lock<std::mutex> lock(FPool);
  for (;;) {
    // Counted in FIdle here (by Dispatch for the first time round).
    FPoolChanged.wait(lock, [&] { return FStop || !FWaiting.empty(); });
    if (FStop) return;
    --FIdle;
    const TSocket peer = FWaiting.front();
    FWaiting.pop_front();
    lock.unlock();
    // Out of memory on a connection ends that connection, not the process.
    try {
      Serve(peer);  // closes the socket
    } catch (const std::exception&) {
    }
    lock.lock();
    --FOpen;
    ++FIdle;
  }
}

void TCollector::Serve(TSocket socket) {
  TPeer peer(socket, FStop, FOptions.Limits);
  // Accepted sockets may or may not take the listener's mode, depending on the system.
  if (SocketSetNonBlocking(socket, true) != 0) return;
  TIncoming in;
  while (!FStop) {
    if (!ReadRequest(peer, in)) return;
    if (in.Request.Method != "POST" || TargetPath(in.Request.Target) != "/collect") {
      if (!peer.SendAll(NotFoundAnswer(in)) || !in.KeepAlive) return;
      continue;
    }
    if (!TakeHit(peer, in)) return;
  }
}

bool TCollector::TakeHit(TPeer& peer, TIncoming& in) {
  TCollectedHit hit = HitOf(in);
  // Recorded first, then answered as the mode says.
  const size_t index = Record(hit);
  if (FOptions.Mode == TCollectorMode::Slow && !Hold(peer, FOptions.DelayMs, FStop)) {
    Finish(hit);
    return false;
  }
  int status;
  const std::string answer = HitAnswer(true, in.Connection(), status);
  // Set before sending, so that a client that has the answer also sees the status.
  SetStatus(hit, index, status);
  const bool sent = peer.SendAll(answer);
  if (!sent) SetStatus(hit, index, 0);
  Finish(hit);
  return sent && in.KeepAlive;
}
