// Windows: a thread per connection. A worker serves one connection at a time and is kept for
// the next when it ends; on a kept-alive connection in Answer mode the sink's thread sends the
// answer itself while the connection's thread waits for the next request.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/os/Exception.h"
#include "tools/tarvelo-collector/Collector.h"
#include "tools/tarvelo-collector/CollectorHttp.h"

using namespace collector_http;

// One connection's socket (non-blocking) and the bytes read from it but not yet used.
class TCollector::TPeer {
 public:
  TPeer(TSocket s, const std::atomic<bool>& stop, const TCollectorLimits& limits)
      : FSocket(s), FStop(stop), FLimits(limits) {}
  // An answer on its way from another thread is waited for: that thread uses the socket.
  ~TPeer() {
    std::unique_lock<std::mutex> lock(FAnswerLock);
    FAnswered.wait(lock, [&] { return !FAnswering; });
    SocketClose(FSocket);
  }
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

  // An answer that another thread sends (the store's, once the hit is committed): between
  // BeginAnswer and EndAnswer nothing else is sent, and the connection is not closed.
  void BeginAnswer() {
    std::lock_guard<std::mutex> lock(FAnswerLock);
    FAnswering = true;
  }
  // On the other thread: sends what the socket takes at once, without waiting, and returns
  // how much that was; npos when the connection failed.
  size_t SendNow(std::string_view answer) noexcept {
    if (answer.empty()) return std::string::npos;
    const int n = SocketSend(FSocket, answer.data(), int(answer.size()));
    if (n < 0) return SocketLastError() == kWsaEWOULDBLOCK ? 0 : std::string::npos;
    return size_t(n);
  }
  // Then, still on the other thread: the rest, if any, is left to FinishAnswer.
  void EndAnswer(bool failed, std::string_view rest) noexcept {
    std::lock_guard<std::mutex> lock(FAnswerLock);
    try {
      FRest.assign(rest);
    } catch (...) {
      failed = true;
    }
    FAnswerFailed = failed;
    FAnswering = false;
    // Under the lock: once it is let go, the connection may end and this object be gone.
    FAnswered.notify_one();
  }
  // Waits for the answer on its way, if any, and sends what it left; false when the
  // connection is done.
  bool FinishAnswer() {
    std::string rest;
    {
      std::unique_lock<std::mutex> lock(FAnswerLock);
      FAnswered.wait(lock, [&] { return !FAnswering; });
      if (FAnswerFailed) return false;
      rest.swap(FRest);
    }
    return rest.empty() || SendAll(rest);
  }

  std::string In;
  const TCollectorLimits& Limits() const { return FLimits; }

 private:
  TSocket FSocket;
  const std::atomic<bool>& FStop;
  const TCollectorLimits& FLimits;
  std::mutex FAnswerLock;  // guards the answer's state below
  std::condition_variable FAnswered;
  bool FAnswering = false;
  bool FAnswerFailed = false;
  std::string FRest;  // what the other thread could not send at once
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
  in.Refused.clear();
  in.HeadDone = false;
  auto deadline = Clock::time_point::max();
  THeadScanner scanner;
  bool finished = false, continued = false;
  for (;;) {
    const TParse parse = ParseRequest(peer.In, peer.Limits(), scanner, in);
    // The answer to the request before goes out before anything is said about this one.
    if ((parse != TParse::More || in.HeadDone) && !finished) {
      if (!peer.FinishAnswer()) return false;
      finished = true;
    }
    if (parse == TParse::Done) return true;
    if (parse == TParse::Fail) {
      peer.SendAll(Answer(in.FailLine, "text/plain", in.FailText, "close", true));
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
  TSocketAddress from;
  const std::string peerAddress = SocketPeerAddress(socket, from) != 0
                                      ? std::string()
                                      : AddressText(from.Address) + ":" + std::to_string(from.Port);
  TIncoming in;
  while (!FStop) {
    if (!ReadRequest(peer, in)) {
      if (FOptions.Sink && !in.Refused.empty()) FOptions.Sink->Reject(in.Refused);
      return;
    }
    const char* connection = in.Connection();
    if (in.Request.Method != "POST" || TargetPath(in.Request.Target) != "/collect") {
      if (!peer.SendAll(NotFoundAnswer(in)) || !in.KeepAlive) return;
      continue;
    }
    if (!TakeHit(peer, in, connection, peerAddress)) return;
  }
}

bool TCollector::TakeHit(TPeer& peer, TIncoming& in, const char* connection,
                         const std::string& peerAddress) {
  TCollectedHit hit = HitOf(in);
  bool kept = true;
  if (FOptions.Sink) {
    const THitVerdict verdict = CheckHit(hit.HeadLines, hit.Body, hit.Params);
    if (verdict.Status != 0) {
      FOptions.Sink->Reject(verdict.Reason);
      return peer.SendAll(RefusalAnswer(verdict, connection)) && in.KeepAlive;
    }
    TCheckedHit checked = CheckedOf(hit, peerAddress);
    if (FOptions.Mode == TCollectorMode::Answer && in.KeepAlive) {
      // The store's thread answers, and this one goes on to wait for the next request.
      Record(hit);
      peer.BeginAnswer();
      auto answer = [this, &peer, hit = std::move(hit), connection](bool kept) mutable noexcept {
        std::string answer;
        try {
          answer = HitAnswer(kept, connection, hit.Status);
        } catch (...) {
        }
        const size_t sent = peer.SendNow(answer);
        const bool failed = sent == std::string::npos;
        if (failed) hit.Status = 0;
        // Before the connection is let go: the collector lives as long as its connections.
        try {
          Finish(hit);
        } catch (...) {
        }
        // What the socket did not take at once is sent by the connection's thread.
        peer.EndAnswer(failed, failed ? std::string_view() : std::string_view(answer).substr(sent));
      };
      try {
        FOptions.Sink->Keep(std::move(checked), std::move(answer));
      } catch (...) {
        peer.EndAnswer(true, {});
        throw;
      }
      return true;
    }
    kept = FOptions.Sink->Keep(std::move(checked));
  }
  // Recorded first, then answered as the mode says.
  const size_t index = Record(hit);
  if (FOptions.Mode == TCollectorMode::Slow && !Hold(peer, FOptions.DelayMs, FStop)) {
    Finish(hit);
    return false;
  }
  int status;
  const std::string answer = HitAnswer(kept, connection, status);
  // Set before sending, so that a client that has the answer also sees the status.
  SetStatus(hit, index, status);
  const bool sent = peer.SendAll(answer);
  if (!sent) SetStatus(hit, index, 0);
  Finish(hit);
  return sent && in.KeepAlive;
}
