#pragma once
// THitStore: the service's durable store of hits, one SQLite file in write-ahead-log mode.
// Keep hands a hit to one writer thread and is told once the transaction that holds it has
// been committed (synchronous=FULL: the log is on disk), so an answered hit outlives a
// SIGKILL of the service and a power cut of the machine. The writer takes whatever has
// queued up while the previous commit was on its way (up to kGroupLimit hits) into the next
// one: many clients share each commit. The writer tells the clients of a commit itself (runs
// their done, which only hands the outcome to the connection's event loop) before the next.
//
// Tables:
//   hits(id, arrived_us, peer, body, v, tid, cid, t, ec, ea, el, ev, aid, an, av,
//        forwarded_us)  one row per stored hit; a parameter the hit lacks is NULL;
//                       forwarded_us is set once the hit has been forwarded upstream
//   refused(reason, count)  requests refused with a 4xx, by reason
// The unforwarded hits are the outbox, found through a partial index.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/Collector.h"
#include "collector/Sqlite.h"

// The parameters that get a column of their own, in column order.
inline constexpr std::string_view kHitColumns[] = {"v",  "tid", "cid", "t",  "ec", "ea",
                                                   "el", "ev",  "aid", "an", "av"};

// Creates the tables that are missing in an open database.
void CreateHitTables(TSqlDatabase& db);

class THitStore : public THitSink {
 public:
  static constexpr size_t kGroupLimit = 1000;

  // Opens or creates the file and starts the writer; raises Exception when it cannot. busyMs
  // bounds how long a hit waits for a file another connection holds locked.
  explicit THitStore(const std::string& path, int32_t busyMs = TSqlDatabase::kBusyMs);
  // Commits what is queued, then stops the writer.
  ~THitStore() override;

  using THitSink::Keep;
  void Keep(TCheckedHit hit, std::function<void(bool kept)> done) override;
  void Reject(const std::string& reason) override;

 private:
  // A hit on its way, and what its client is told by once it is committed.
  struct TPending {
    TCheckedHit Hit;
    std::function<void(bool kept)> Done;
    std::chrono::steady_clock::time_point Queued;
  };
  using TGroup = std::deque<TPending>;
  void Write();
  bool Commit(TGroup& group, std::map<std::string, int64_t>& refused);

  const std::chrono::milliseconds FBusy;
  TSqlDatabase FDb;
  // Prepared by the constructor, used by the writer alone; they go before the database closes.
  std::unique_ptr<TSqlStatement> FInsert, FCount;
  std::mutex FLock;  // guards the queue, the refused counts and FStop
  std::condition_variable FQueued;
  TGroup FQueue;
  std::map<std::string, int64_t> FRefused;
  bool FStop = false;
  std::thread FWriter;
};
