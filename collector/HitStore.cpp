#include "collector/HitStore.h"

#include <algorithm>
#include <utility>

#include "platform/os/Exception.h"

void CreateHitTables(TSqlDatabase& db) {
  db.Execute(
      "CREATE TABLE IF NOT EXISTS hits(id INTEGER PRIMARY KEY, arrived_us INTEGER NOT NULL,"
      " peer TEXT NOT NULL, body BLOB NOT NULL, v TEXT, tid TEXT, cid TEXT, t TEXT, ec TEXT,"
      " ea TEXT, el TEXT, ev TEXT, aid TEXT, an TEXT, av TEXT, forwarded_us INTEGER);"
      "CREATE INDEX IF NOT EXISTS hits_outbox ON hits(id) WHERE forwarded_us IS NULL;"
      "CREATE TABLE IF NOT EXISTS refused(reason TEXT PRIMARY KEY, count INTEGER NOT NULL);");
}

THitStore::THitStore(const std::string& path, int32_t busyMs)
    : FBusy(busyMs), FDb(path, true, busyMs) {
  FDb.Execute("PRAGMA synchronous=FULL");
  CreateHitTables(FDb);
  std::string sql = "INSERT INTO hits(arrived_us, peer, body";
  std::string values = "?, ?, ?";
  for (const std::string_view column : kHitColumns) {
    sql += ", ";
    sql += column;
    values += ", ?";
  }
  FInsert = std::make_unique<TSqlStatement>(FDb, (sql + ") VALUES(" + values + ")").c_str());
  FCount = std::make_unique<TSqlStatement>(
      FDb,
      "INSERT INTO refused(reason, count) VALUES(?, ?)"
      " ON CONFLICT(reason) DO UPDATE SET count = count + excluded.count");
  FWriter = std::thread([this] { Write(); });
}

THitStore::~THitStore() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FQueued.notify_all();
  FWriter.join();
}

void THitStore::Keep(TCheckedHit hit, std::function<void(bool kept)> done) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FStop) {
      FQueue.push_back({std::move(hit), std::move(done), std::chrono::steady_clock::now()});
      done = nullptr;
    }
  }
  if (done) {
    done(false);
    return;
  }
  FQueued.notify_one();
}

void THitStore::Reject(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    ++FRefused[reason];
  }
  FQueued.notify_one();
}

void THitStore::Write() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FQueued.wait(lock, [&] { return FStop || !FQueue.empty() || !FRefused.empty(); });
    if (FQueue.empty() && FRefused.empty()) return;  // stopping, and nothing is left
    TGroup group;
    while (!FQueue.empty() && group.size() < kGroupLimit) {
      group.push_back(std::move(FQueue.front()));
      FQueue.pop_front();
    }
    std::map<std::string, int64_t> refused;
    refused.swap(FRefused);
    lock.unlock();
    // A hit waits one busy time-out in all: the hits that queued behind a commit that waited
    // for a lock have spent part of theirs already (the group's oldest hit sets the bound).
    auto busy = FBusy;
    if (!group.empty()) {
      busy = std::chrono::duration_cast<std::chrono::milliseconds>(
          group.front().Queued + FBusy - std::chrono::steady_clock::now());
    }
    FDb.SetBusyTimeout(int32_t(std::max<int64_t>(busy.count(), 0)));
    const bool kept = Commit(group, refused);
    for (TPending& p : group) {
      try {
        p.Done(kept);
      } catch (...) {
      }
    }
    lock.lock();
    // Counts of a failed commit go back, to try again with the next one.
    if (!kept) {
      for (const auto& [reason, count] : refused) FRefused[reason] += count;
    }
    if (!kept && FQueue.empty()) {
      // Do not spin on a database that keeps failing: wait for the next hit or the stop.
      FQueued.wait_for(lock, std::chrono::milliseconds(100));
      if (FStop) return;
    }
  }
}

bool THitStore::Commit(TGroup& group, std::map<std::string, int64_t>& refused) {
  try {
    TSqlTransaction transaction(FDb);
    // The group outlives the statement's use, so its bytes are bound where they are.
    TSqlStatement& add = *FInsert;
    for (const TPending& p : group) {
      const TCheckedHit& hit = p.Hit;
      add.Reset();
      add.Bind(1, hit.ArrivedUs);
      add.BindBorrowed(2, hit.Peer);
      add.BindBlobBorrowed(3, hit.Body);
      int index = 4;
      for (const std::string_view column : kHitColumns) {
        // The first of a parameter given twice, as the checks read it.
        if (const std::string* value = FirstParam(hit.Params, column)) {
          add.BindBorrowed(index, *value);
        } else {
          add.BindNull(index);
        }
        ++index;
      }
      add.Step();
    }
    add.Reset();
    TSqlStatement& count = *FCount;
    for (const auto& [reason, n] : refused) {
      count.Reset();
      count.Bind(1, reason);
      count.Bind(2, n);
      count.Step();
    }
    count.Reset();
    transaction.Commit();
    return true;
  } catch (const std::exception&) {
    FInsert->Reset();
    FCount->Reset();
    return false;
  }
}
