// Linux: a few event loops (epoll) serve every connection. The first accepts them and deals
// them out in turn; each loop reads and checks the requests of its connections, hands the hits
// to the sink, and sends the answers once the sink's thread has handed the outcome back. A
// loop wakes once for many connections' bytes, where a thread per connection woke once for
// each.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/Collector.h"
#include "collector/CollectorHttp.h"
#include "platform/os/Exception.h"
#include "platform/os/Text.h"

using namespace collector_http;

namespace {

constexpr int kLoops = 4;
constexpr size_t kReadBytes = 16384;
// Accepts a loop makes at one wake-up, so that a crowd connecting at once is shared out.
constexpr int kAcceptBatch = 8;
// How often the deadlines of a loop's connections are looked at.
constexpr int32_t kScanMs = 10;

using TIncoming = TCollector::TIncoming;

}  // namespace

// One connection of a loop: its bytes both ways, the request being read, and the hit whose
// answer is on its way.
struct TCollector::TConnection {
  enum class TState {
    Reading,  // the next request (or its answer is still being sent)
    Keeping,  // the sink has the hit; the loop waits for its outcome
    Holding,  // Slow mode: the answer waits for HoldUntil
    Closing,  // closed once Out is sent (and drained first after an error answer)
    Draining,
  };
  int Fd = -1;
  std::string PeerAddress;
  TState State = TState::Reading;
  std::string In, Out;
  THeadScanner Scanner;
  TIncoming Incoming;
  bool ContinueSent = false;
  bool Readable = true;  // edge-triggered: read until the socket says it would block
  bool PeerClosed = false;
  bool DrainAfter = false;
  Clock::time_point Active;  // the last byte either way
  Clock::time_point RequestDeadline = Clock::time_point::max();
  Clock::time_point HoldUntil, DrainEnd;
  // The hit taken off the connection and not yet over (Finish not called).
  TCollectedHit Hit;
  size_t HitIndex = std::string::npos;
  bool HitOpen = false;
  bool AnswerQueued = false;  // its answer is in Out
  bool Kept = false;
  const char* Connection = nullptr;
  bool KeepAlive = false;
  // The sink's outcome, in the loop's list of them (TLoop::Post).
  TConnection* PostedNext = nullptr;
  bool PostedKept = false;
};

class TCollector::TLoop {
 public:
  // The first loop accepts every connection and deals them out in turn: the kernel would
  // give most of a crowd connecting at once to whichever loop woke first.
  TLoop(TCollector& owner, bool accepts) : FOwner(owner), FAccepts(accepts) {
    FPoll = epoll_create1(EPOLL_CLOEXEC);
    FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FPoll < 0 || FWake < 0) {
      Release();
      throw Exception(u"collector: no event loop, error " + IntToText(errno));
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &FWake;
    epoll_ctl(FPoll, EPOLL_CTL_ADD, FWake, &wake);
    if (FAccepts) ListenerOn(true);
  }
  // Once every loop is made: the first deals connections out to all of them.
  void Begin() {
    try {
      FThread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      throw Exception(u"collector: no thread");
    }
  }
  ~TLoop() {
    if (FThread.joinable()) {
      Nudge();
      FThread.join();
    }
    for (const int fd : FHanded) {
      close(fd);
      --FOwner.FOpen;
    }
    Release();
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  // From the sink's threads (or this loop's, when the sink stops): a hit's outcome.
  // Takes no memory: the connection itself is the entry of the list. The nudge goes out under
  // the lock: once the loop has taken the last outcome it may stop and close its wake fd, and
  // a write after the unlock could meet that close (or a new file under the same number).
  void Post(TConnection* c, bool kept) noexcept {
    std::lock_guard<std::mutex> lock(FPostLock);
    c->PostedKept = kept;
    c->PostedNext = nullptr;
    (FPostedLast ? FPostedLast->PostedNext : FPosted) = c;
    FPostedLast = c;
    if (FPosted == c) Nudge();
  }

  // From the first loop: an accepted connection for this one.
  void Hand(int fd) {
    std::lock_guard<std::mutex> lock(FPostLock);
    FHanded.push_back(fd);
    if (FHanded.size() == 1) Nudge();
  }

  void Nudge() noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(FWake, &one, sizeof one);
  }

 private:
  using TState = TConnection::TState;

  void Release() {
    if (FPoll >= 0) close(FPoll);
    if (FWake >= 0) close(FWake);
    FPoll = FWake = -1;
  }

  void ListenerOn(bool on) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &FOwner.FListener;
    epoll_ctl(FPoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, int(FOwner.FListener), &e);
    FListening = on;
  }

  void Run() {
    std::vector<epoll_event> events(256);
    auto scanned = Clock::now();
    while (!FOwner.FStop) {
      const int n = epoll_wait(FPoll, events.data(), int(events.size()), kScanMs);
      for (int i = 0; i < n; ++i) {
        void* tag = events[size_t(i)].data.ptr;
        if (tag == &FWake) {
          uint64_t count;
          [[maybe_unused]] const ssize_t r = read(FWake, &count, sizeof count);
        } else if (tag == &FOwner.FListener) {
          Accept();
        } else {
          TConnection* c = static_cast<TConnection*>(tag);
          c->Readable = true;
          Pump(*c);
        }
      }
      TakeHanded();
      TakePosted();
      const auto now = Clock::now();
      if (now - scanned >= std::chrono::milliseconds(kScanMs)) {
        scanned = now;
        Scan(now);
      }
    }
    // The sink still answers the hits it has, and their connections are let go only then:
    // its threads hold them.
    while (FKeeping > 0) {
      epoll_event e;
      epoll_wait(FPoll, &e, 1, kStepMs);
      TakePosted();
    }
    std::vector<TConnection*> all;
    for (const auto& [c, owned] : FConnections) all.push_back(c);
    for (TConnection* c : all) Close(*c);
  }

  void Accept() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = accept4(int(FOwner.FListener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: try again a step later rather than spin on a listener that
        // stays readable.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          ListenerOn(false);
          FListenAgain = Clock::now() + std::chrono::milliseconds(kStepMs);
        }
        return;
      }
      ++FOwner.FAccepted;
      if (FOwner.FOptions.Mode == TCollectorMode::Close ||
          FOwner.FOpen.fetch_add(1) >= FOwner.FOptions.Limits.Connections) {
        if (FOwner.FOptions.Mode != TCollectorMode::Close) --FOwner.FOpen;
        close(fd);
        continue;
      }
      TLoop* to = FOwner.FLoops[FNextLoop++ % FOwner.FLoops.size()];
      try {
        if (to == this) {
          Open(fd);
        } else {
          to->Hand(fd);
        }
      } catch (...) {
        --FOwner.FOpen;
        close(fd);
      }
    }
  }

  void TakeHanded() {
    std::vector<int> handed;
    {
      std::lock_guard<std::mutex> lock(FPostLock);
      if (FHanded.empty()) return;
      handed.swap(FHanded);
    }
    for (const int fd : handed) {
      try {
        Open(fd);
      } catch (...) {
        --FOwner.FOpen;
        close(fd);
      }
    }
  }

  void Open(int fd) {
    auto owned = std::make_unique<TConnection>();
    TConnection* c = owned.get();
    c->Fd = fd;
    TSocketAddress from;
    if (SocketPeerAddress(TSocket(fd), from) == 0) {
      c->PeerAddress = AddressText(from.Address) + ":" + std::to_string(from.Port);
    }
    c->Active = Clock::now();
    FConnections.emplace(c, std::move(owned));
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.ptr = c;
    if (epoll_ctl(FPoll, EPOLL_CTL_ADD, fd, &e) != 0) {
      FConnections.erase(c);
      throw Exception(u"collector: cannot watch a connection");
    }
  }

  void Close(TConnection& c) {
    if (c.HitOpen) {
      // Its answer did not get out: the log says so.
      FOwner.SetStatus(c.Hit, c.HitIndex, 0);
      try {
        FOwner.Finish(c.Hit);
      } catch (...) {
      }
    }
    epoll_ctl(FPoll, EPOLL_CTL_DEL, c.Fd, nullptr);
    close(c.Fd);
    --FOwner.FOpen;
    FConnections.erase(&c);
  }

  void TakePosted() {
    TConnection* next;
    {
      std::lock_guard<std::mutex> lock(FPostLock);
      next = FPosted;
      FPosted = FPostedLast = nullptr;
    }
    while (next) {
      TConnection& c = *next;
      // Before the connection may be closed.
      next = c.PostedNext;
      const bool kept = c.PostedKept;
      --FKeeping;
      if (!FOwner.FStop) {
        try {
          Kept(c, kept);
        } catch (...) {
          Close(c);
          continue;
        }
        Pump(c);
        continue;
      }
      // Stopping: an answer still goes out when the socket takes it at once.
      try {
        Kept(c, kept);
        Flush(c);
      } catch (...) {
      }
    }
  }

  // Out of memory on a connection ends that connection, not the loop.
  void Pump(TConnection& c) {
    try {
      if (Step(c)) return;
    } catch (...) {
      if (c.State == TState::Keeping) return;  // the sink's thread still holds it
    }
    Close(c);
  }

  // Moves the connection on as far as its bytes allow; false when it is done.
  bool Step(TConnection& c) {
    const TCollectorLimits& limits = FOwner.FOptions.Limits;
    for (;;) {
      if (!Flush(c)) return false;
      if (c.Out.empty() && c.State == TState::Closing) {
        if (!c.DrainAfter || c.PeerClosed) return false;
        // A socket closed with unread bytes resets the connection, and the reset can
        // overtake the answer on its way: take what the peer still sends first.
        c.State = TState::Draining;
        c.In.clear();
        c.Active = Clock::now();
        c.DrainEnd = c.Active + std::chrono::milliseconds(kDrainMs);
      }
      if (c.Out.empty() && c.State == TState::Reading) {
        const TParse parse = ParseRequest(c.In, limits, c.Scanner, c.Incoming);
        if (parse == TParse::Done) {
          Take(c);
          continue;
        }
        if (parse == TParse::Fail) {
          if (FOwner.FOptions.Sink) FOwner.FOptions.Sink->Reject(c.Incoming.FailReason);
          Queue(c, FailAnswer(c.Incoming));
          c.State = TState::Closing;
          c.DrainAfter = true;
          continue;
        }
        if (c.Incoming.AwaitsContinue && !c.ContinueSent) {
          c.ContinueSent = true;
          Queue(c, "HTTP/1.1 100 Continue\r\n\r\n");
          continue;
        }
        // The request's time starts with its first byte: a kept-alive connection may wait.
        if (!c.In.empty() && c.RequestDeadline == Clock::time_point::max()) {
          c.RequestDeadline = Clock::now() + std::chrono::milliseconds(limits.RequestMs);
        }
      }
      // What a client sends ahead of its answer waits here, up to one request's worth.
      if (!c.Readable || c.PeerClosed) break;
      if (c.State != TState::Draining && c.In.size() >= limits.HeadBytes + limits.BodyBytes) {
        break;
      }
      // Into the loop's buffer: growing In by a whole read first would clear it each time.
      const ssize_t n = recv(c.Fd, FRead, sizeof FRead, 0);
      if (n > 0) {
        c.Active = Clock::now();
        if (c.State != TState::Draining) c.In.append(FRead, size_t(n));
      } else if (n == 0) {
        c.PeerClosed = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.Readable = false;
      } else if (errno != EINTR) {
        c.PeerClosed = true;
      }
    }
    // A peer gone before its request was whole (or while its answer was held): done. The
    // answer to a hit the sink has still goes out first.
    return !(
        c.PeerClosed && c.Out.empty() &&
        (c.State == TState::Reading || c.State == TState::Holding || c.State == TState::Draining));
  }

  void Queue(TConnection& c, std::string_view bytes) {
    if (c.Out.empty()) c.Active = Clock::now();
    c.Out += bytes;
  }

  // Sends what the socket takes; false when the connection failed.
  bool Flush(TConnection& c) {
    size_t sent = 0;
    while (sent < c.Out.size()) {
      const ssize_t n = send(c.Fd, c.Out.data() + sent, c.Out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
        c.Active = Clock::now();
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    c.Out.erase(0, sent);
    if (c.Out.empty() && c.AnswerQueued) {
      c.AnswerQueued = false;
      c.HitOpen = false;
      FOwner.Finish(c.Hit);
    }
    return true;
  }

  // A whole request: a 404, a refusal, or a hit for the sink.
  void Take(TConnection& c) {
    TIncoming& in = c.Incoming;
    c.Scanner = THeadScanner();
    c.ContinueSent = false;
    c.RequestDeadline = Clock::time_point::max();
    const TState after = in.KeepAlive ? TState::Reading : TState::Closing;
    c.DrainAfter = false;
    if (in.Request.Method != "POST" || TargetPath(in.Request.Target) != "/collect") {
      Queue(c, NotFoundAnswer(in));
      c.State = after;
      return;
    }
    TCollectedHit hit = HitOf(in);
    THitSink* sink = FOwner.FOptions.Sink;
    if (sink) {
      const THitVerdict verdict = CheckHit(hit.HeadLines, hit.Body, hit.Params);
      if (verdict.Status != 0) {
        sink->Reject(verdict.Reason);
        Queue(c, RefusalAnswer(verdict, in.Connection()));
        c.State = after;
        return;
      }
    }
    c.Connection = in.Connection();
    c.KeepAlive = in.KeepAlive;
    c.Hit = std::move(hit);
    c.HitIndex = FOwner.Record(c.Hit);
    c.HitOpen = true;
    if (!sink) {
      Kept(c, true);
      return;
    }
    TCheckedHit checked = CheckedOf(c.Hit, c.PeerAddress, FOwner.FLog != nullptr);
    c.State = TState::Keeping;
    ++FKeeping;
    try {
      sink->Keep(std::move(checked), [this, &c](bool kept) { Post(&c, kept); });
    } catch (...) {
      --FKeeping;
      c.State = TState::Reading;
      throw;
    }
  }

  // The hit is kept (or not): it is answered, at once or, in Slow mode, at HoldUntil.
  void Kept(TConnection& c, bool kept) {
    c.Kept = kept;
    if (FOwner.FOptions.Mode == TCollectorMode::Slow) {
      c.State = TState::Holding;
      c.HoldUntil = Clock::now() + std::chrono::milliseconds(FOwner.FOptions.DelayMs);
      return;
    }
    Reply(c);
  }

  void Reply(TConnection& c) {
    int status;
    std::string answer = FOwner.HitAnswer(c.Kept, c.Connection, status);
    // Set before sending, so that a client that has the answer also sees the status.
    FOwner.SetStatus(c.Hit, c.HitIndex, status);
    Queue(c, answer);
    c.AnswerQueued = true;
    c.State = c.KeepAlive ? TState::Reading : TState::Closing;
  }

  // The limits in time: idle connections, slow senders, peers that take no answer, held
  // answers that are due, and drains that are over.
  void Scan(Clock::time_point now) {
    if (FAccepts && !FListening && now >= FListenAgain) ListenerOn(true);
    const TCollectorLimits& limits = FOwner.FOptions.Limits;
    const auto idle = std::chrono::milliseconds(limits.IdleMs);
    std::vector<TConnection*> due;
    for (const auto& [c, owned] : FConnections) {
      bool over = false;
      switch (c->State) {
        case TState::Keeping:
          break;
        case TState::Holding:
          over = now >= c->HoldUntil;
          break;
        case TState::Draining:
          over = now >= c->DrainEnd || now >= c->Active + std::chrono::milliseconds(kDrainPauseMs);
          break;
        case TState::Reading:
        case TState::Closing:
          over = now >= c->Active + idle || (c->Out.empty() && now >= c->RequestDeadline);
          break;
      }
      if (over) due.push_back(c);
    }
    for (TConnection* c : due) {
      if (c->State != TState::Holding) {
        Close(*c);
        continue;
      }
      try {
        Reply(*c);
      } catch (...) {
        Close(*c);
        continue;
      }
      Pump(*c);
    }
  }

  TCollector& FOwner;
  int FPoll = -1;
  int FWake = -1;
  const bool FAccepts;
  bool FListening = false;
  size_t FNextLoop = 0;
  Clock::time_point FListenAgain;
  std::unordered_map<TConnection*, std::unique_ptr<TConnection>> FConnections;
  size_t FKeeping = 0;   // connections whose hit the sink has
  std::mutex FPostLock;  // guards the list of posted outcomes, and their fields in each entry
  TConnection* FPosted = nullptr;
  TConnection* FPostedLast = nullptr;
  std::vector<int> FHanded;  // accepted by the first loop, not yet watched here
  char FRead[kReadBytes];
  std::thread FThread;
};

void TCollector::Start() {
  try {
    FLoops.reserve(kLoops);
    for (int i = 0; i < kLoops; ++i) FLoops.push_back(new TLoop(*this, i == 0));
    for (TLoop* loop : FLoops) loop->Begin();
  } catch (...) {
    FStop = true;
    Stop();
    throw;
  }
}

void TCollector::Stop() {
  // FStop is set: each loop ends once the sink has answered the hits it holds.
  for (TLoop* loop : FLoops) delete loop;
  FLoops.clear();
}
