// The service: the collector with the SQLite store behind it, against raw loopback clients.
// What each kind of bad request gets, that an answered hit is already in the file, that the
// limits drop slow and idle clients while others are served, and that a store that cannot
// write is answered 503.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/Collector.h"
#include "collector/HitStore.h"
#include "collector/Sqlite.h"
#include "tests/collector/LoopbackClient.h"

namespace {

using namespace collector_test;

const std::string kHit = "v=1&tid=UA-1-1&cid=run1&t=event&ec=MainFeature1&ea=ClickDownload&ev=0";

// A fresh database file and the service over it.
class Service {
 public:
  explicit Service(const std::string& name, TCollectorLimits limits = kServiceLimits,
                   int32_t busyMs = TSqlDatabase::kBusyMs)
      : Path(name + ".db") {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Path + suffix);
    Store = std::make_unique<THitStore>(Path, busyMs);
    TCollectorOptions options;
    options.Sink = Store.get();
    options.Limits = limits;
    Collector = std::make_unique<TCollector>(options);
  }
  ~Service() {
    Collector.reset();
    Store.reset();
  }

  // One value of a query on a connection of its own, as another process would see the file.
  std::string Query(const std::string& sql) const {
    TSqlDatabase db(Path, false);
    TSqlStatement q(db, sql.c_str());
    return q.Step() ? q.Text(0) : std::string("(no row)");
  }

  std::string Path;
  std::unique_ptr<THitStore> Store;
  std::unique_ptr<TCollector> Collector;
};

std::string Request(const std::string& headLines, const std::string& body) {
  return "POST /collect HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headLines +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A good hit whose head, or body, is exactly size bytes long.
std::string HitWithHeadOf(size_t size) {
  const size_t bare = Request("X-Fill: \r\n", kHit).size() - kHit.size();
  return Request("X-Fill: " + std::string(size - bare, 'f') + "\r\n", kHit);
}
std::string HitWithBodyOf(size_t size) {
  return Request("", kHit + "&el=" + std::string(size - kHit.size() - 4, 'x'));
}

TEST(ServiceStore, KeepsAGoodHitWithItsColumnsBeforeItAnswers) {
  Service service("store-good");
  TClient client(service.Collector->Port());
  const std::string body = kHit + "&el=caf%C3%A9+7&aid=80001&an=Tarvelo Downloader&av=1.0.0.1";
  ASSERT_TRUE(
      client.Send(Request("Content-Type:application/x-www-form-urlencoded; "
                          "charset=UTF-8\r\n",
                          body)));
  const std::optional<TAnswer> a = client.ReadAnswer();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Status, 200);
  // Read while the connection is still open: the answer came after the commit.
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits"), "1");
  EXPECT_EQ(service.Query("SELECT v || '|' || tid || '|' || cid || '|' || t || '|' || ec || '|' ||"
                          " ea || '|' || el || '|' || ev || '|' || aid || '|' || an || '|' || av"
                          " FROM hits"),
            "1|UA-1-1|run1|event|MainFeature1|ClickDownload|café 7|0|80001|Tarvelo "
            "Downloader|1.0.0.1");
  EXPECT_EQ(service.Query("SELECT body FROM hits"), body);
  EXPECT_EQ(service.Query("SELECT peer LIKE '127.0.0.1:%' FROM hits"), "1");
  EXPECT_EQ(service.Query("SELECT forwarded_us IS NULL AND arrived_us > 1700000000000000"
                          " FROM hits"),
            "1");
  EXPECT_EQ(service.Query("SELECT journal_mode FROM pragma_journal_mode"), "wal");
}

TEST(ServiceStore, AnswersBadRequestsWith4xxCountsThemAndStoresNothing) {
  struct TRow {
    const char* Name;
    std::string Request;
    int Status;
    const char* Reason;
    bool Closes;
  };
  const TRow rows[] = {
      {"a JSON body", Request("Content-Type: application/json\r\n", "{\"v\":1}"), 415,
       "not a form body", false},
      {"a byte of 0x80 or more", Request("", kHit + "&el=\xc3\xa9"), 400, "not a form body", false},
      {"a NUL", Request("", kHit + std::string("&el=a\0b", 7)), 400, "not a form body", false},
      {"'%' at the end", Request("", kHit + "&el=50%"), 400, "broken percent escape", false},
      {"'%' and one digit", Request("", kHit + "&el=%4"), 400, "broken percent escape", false},
      {"'%' and no hex", Request("", "el=%zz&" + kHit), 400, "broken percent escape", false},
      {"version 2", Request("", "v=2&tid=UA-1-1&cid=c&t=event"), 400, "not protocol version 1",
       false},
      {"no v", Request("", "tid=UA-1-1&cid=c&t=event"), 400, "not protocol version 1", false},
      {"no tid", Request("", "v=1&cid=c&t=event"), 400, "no tid", false},
      {"an empty cid", Request("", "v=1&tid=UA-1-1&cid=&t=event"), 400, "no cid", false},
      {"no t", Request("", "v=1&tid=UA-1-1&cid=c"), 400, "no t", false},
      {"an empty body", Request("", ""), 400, "not protocol version 1", false},
      {"a body of 8 KiB and a byte", HitWithBodyOf(8193), 413, "body too large", true},
      {"a head of 16 KiB and a byte", HitWithHeadOf(16385), 431, "request head too large", true},
  };
  Service service("store-bad");
  std::map<std::string, int> reasons;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TClient client(service.Collector->Port());
    ASSERT_TRUE(client.Send(row.Request));
    const std::optional<TAnswer> a = client.ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, row.Status);
    ++reasons[row.Reason];
    // The service answers the next request after a refused one; on the same connection when
    // the refusal kept it.
    if (row.Closes) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      ASSERT_TRUE(client.Send(Request("", kHit)));
      const std::optional<TAnswer> next = client.ReadAnswer();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->Status, 200);
    }
  }
  // The sizes at the limits are taken.
  for (const std::string& request : {HitWithBodyOf(8192), HitWithHeadOf(16384)}) {
    const std::optional<TAnswer> a = Exchange(service.Collector->Port(), request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, 200);
  }
  service.Collector.reset();
  service.Store.reset();
  int kept = 2;
  for (const TRow& row : rows) kept += row.Closes ? 0 : 1;
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits"), std::to_string(kept));
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits WHERE CAST(body AS TEXT) <> '" + kHit + "'"),
            "1");
  for (const auto& [reason, count] : reasons) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(service.Query("SELECT count FROM refused WHERE reason = '" + reason + "'"),
              std::to_string(count));
  }
}

TEST(ServiceStore, EveryHitOfManyClientsAtOnceIsInTheFileWhenAnswered) {
  constexpr int kClients = 100;
  Service service("store-parallel");
  std::atomic<int> answered{0}, missing{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string cid = "c" + std::to_string(i);
      const std::optional<TAnswer> a = Exchange(
          service.Collector->Port(), Request("", "v=1&tid=UA-1-1&cid=" + cid + "&t=event"));
      if (!a || a->Status != 200) return;
      ++answered;
      if (service.Query("SELECT count(*) FROM hits WHERE cid = '" + cid + "'") != "1") ++missing;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(service.Query("SELECT count(DISTINCT cid) FROM hits"), std::to_string(kClients));
}

// The store's thread answers kept-alive hits: answers to requests sent at once still come in
// their order, and a client that leaves before its answer costs nobody else.
TEST(ServiceStore, AnswersPipelinedHitsInOrderAndOutlivesClientsThatLeave) {
  Service service("store-pipelined");
  {
    TClient client(service.Collector->Port());
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += Request("", kHit + "&el=" + std::to_string(i));
    burst += Request("", "v=2") + Request("", kHit) + Post("/other", "x") + Request("", kHit);
    ASSERT_TRUE(client.Send(burst));
    std::vector<int> statuses;
    for (int i = 0; i < 24; ++i) {
      const std::optional<TAnswer> a = client.ReadAnswer();
      ASSERT_TRUE(a.has_value()) << "answer " << i;
      statuses.push_back(a->Status);
    }
    std::vector<int> want(20, 200);
    want.insert(want.end(), {400, 200, 404, 200});
    EXPECT_EQ(statuses, want);
  }
  for (int i = 0; i < 20; ++i) {
    TClient gone(service.Collector->Port());
    ASSERT_TRUE(gone.Send(Request("", kHit + "&el=gone")));
  }
  const std::optional<TAnswer> a = Exchange(service.Collector->Port(), Request("", kHit));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Status, 200);
  // Stopped with answers perhaps still on their way: each hit that came whole is kept.
  service.Collector.reset();
  service.Store.reset();
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits WHERE el IS NULL OR el <> 'gone'"), "23");
  EXPECT_EQ(service.Query("SELECT group_concat(el) FROM (SELECT el FROM hits WHERE el NOT NULL"
                          " AND el <> 'gone' ORDER BY id)"),
            "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
}

TEST(ServiceStore, AnswersWith503WhenTheStoreCannotWriteAndKeepsCounting) {
  Service service("store-fails");
  {
    TSqlDatabase db(service.Path, false);
    db.Execute("CREATE TRIGGER full BEFORE INSERT ON hits BEGIN SELECT RAISE(ABORT, 'full'); END");
  }
  for (int i = 0; i < 2; ++i) {
    const std::optional<TAnswer> a = Exchange(service.Collector->Port(), Request("", kHit));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, 503);
  }
  const std::optional<TAnswer> bad = Exchange(service.Collector->Port(), Request("", "v=2"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Status, 400);
  {
    TSqlDatabase db(service.Path, false);
    db.Execute("DROP TRIGGER full");
  }
  const std::optional<TAnswer> a = Exchange(service.Collector->Port(), Request("", kHit));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits"), "1");
  EXPECT_EQ(service.Query("SELECT count FROM refused"), "1");
}

// A file another connection keeps locked: each hit is answered 503 once the busy time-out has
// passed since it arrived, also a hit that queued behind the commit of another one, which
// must not wait that commit's time-out and then its own.
TEST(ServiceStore, AnswersEachHitAtALockedFile503WithinOneBusyTimeOut) {
  constexpr int32_t kBusyMs = 2000;
  Service service("store-locked", kServiceLimits, kBusyMs);
  TSqlDatabase other(service.Path, false);
  other.Execute("BEGIN IMMEDIATE");
  TClient first(service.Collector->Port()), second(service.Collector->Port());
  ASSERT_TRUE(first.Send(Request("", kHit)));
  // The first hit's commit is waiting for the lock when the second one comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs / 10));
  const auto sent = Clock::now();
  ASSERT_TRUE(second.Send(Request("", kHit)));
  const std::optional<TAnswer> late = second.ReadAnswer();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->Status, 503);
  // Two time-outs would be 1.9 of them; one is 1.0.
  EXPECT_LT(waited.count(), kBusyMs * 3 / 2);
  const std::optional<TAnswer> early = first.ReadAnswer();
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->Status, 503);
  other.Execute("ROLLBACK");
  const std::optional<TAnswer> a = Exchange(service.Collector->Port(), Request("", kHit));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits"), "1");
}

// A sink that holds each hit until the test lets it go, and then answers it from a thread of
// its own, as the store's writer does.
class THeldSink : public THitSink {
 public:
  void Keep(TCheckedHit, std::function<void(bool kept)> done) override {
    std::lock_guard<std::mutex> lock(FLock);
    FDone.push_back(std::move(done));
    FChanged.notify_all();
  }
  void Reject(const std::string&) override {}
  bool WaitHeld(size_t count) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return FDone.size() >= count; });
  }
  // Answers every held hit after the pause, on another thread.
  std::thread AnswerAfter(std::chrono::milliseconds pause) {
    return std::thread([this, pause] {
      std::this_thread::sleep_for(pause);
      std::lock_guard<std::mutex> lock(FLock);
      for (auto& done : FDone) done(true);
      FDone.clear();
    });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::function<void(bool kept)>> FDone;
};

// The collector stops while the sink still holds hits: it waits for their outcomes, answers
// them, and only then lets its loops go (a sink's thread that hands an outcome over must not
// meet a loop that is being taken down).
TEST(ServiceStop, AnswersTheHitsTheSinkHandsBackWhileItStops) {
  THeldSink sink;
  TCollectorOptions options;
  options.Sink = &sink;
  options.Limits = kServiceLimits;
  auto collector = std::make_unique<TCollector>(options);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TClient>(collector->Port()));
    ASSERT_TRUE(clients.back()->Send(Request("", kHit)));
  }
  ASSERT_TRUE(sink.WaitHeld(clients.size()));
  std::thread answers = sink.AnswerAfter(std::chrono::milliseconds(100));
  collector.reset();
  answers.join();
  for (const auto& client : clients) {
    const std::optional<TAnswer> a = client->ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, 200);
  }
}

// Short limits, so that the cases run in seconds.
constexpr TCollectorLimits kShortLimits{16 * 1024, 8 * 1024, 3000, 1500, 4};

TEST(ServiceLimits, DropsSlowIdleAndHalfSentClientsWhileAnsweringOthers) {
  Service service("limits", kShortLimits);
  const uint16_t port = service.Collector->Port();
  auto answersOthers = [&] {
    const std::optional<TAnswer> a = Exchange(port, Request("", kHit));
    return a && a->Status == 200;
  };

  // A connection's end reaches its client a moment before the collector counts it as gone.
  auto getsThrough = [&] {
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < end) {
      if (answersOthers()) return true;
    }
    return false;
  };

  // Connections beyond the limit are closed at once; the idle ones go after the idle time,
  // and then a client gets through again.
  {
    std::vector<std::unique_ptr<TClient>> idle;
    for (size_t i = 0; i < kShortLimits.Connections; ++i) {
      idle.push_back(std::make_unique<TClient>(port));
    }
    // The collector counts a connection once it has taken it.
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (service.Collector->Accepted() < int(kShortLimits.Connections) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TClient beyond(port);
    ASSERT_TRUE(beyond.Send(Request("", kHit)));
    EXPECT_TRUE(beyond.WaitClosed());
    EXPECT_EQ(beyond.In, "");
    for (const auto& c : idle) EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_TRUE(getsThrough());

  // A slow sender: a byte every 200 ms never lets the idle time pass, but the request's own
  // time runs out and the connection is dropped without an answer.
  {
    TClient slow(port);
    const std::string request = Request("", kHit);
    bool closed = false;
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (size_t i = 0; i < request.size() && !closed && Clock::now() < end; ++i) {
      if (!slow.Send(request.substr(i, 1))) break;
      closed = slow.WaitClosed(200);
      if (i == 2) {
        EXPECT_TRUE(answersOthers());
      }
    }
    EXPECT_TRUE(closed || slow.WaitClosed());
    EXPECT_EQ(slow.In, "");
  }

  // A client that goes away in the middle of its body: nothing is kept of it.
  {
    TClient half(port);
    ASSERT_TRUE(half.Send(Request("", kHit).substr(0, 80)));
  }

  EXPECT_TRUE(getsThrough());
  EXPECT_EQ(service.Query("SELECT count(*) FROM hits"), "3");
}

}  // namespace
