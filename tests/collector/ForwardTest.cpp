// Forwarding to GA4 against the local stand-in: event names, the wait between tries, every
// stored hit arriving once as a valid event, and an upstream that fails, stalls or refuses
// costing time but no hit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/Ga4Events.h"
#include "collector/Ga4Forwarder.h"
#include "collector/HitStore.h"
#include "tests/collector/Ga4StandIn.h"

namespace {

using Clock = std::chrono::steady_clock;
// Upper limit for the polling loops below. They stop as soon as their condition holds, so the long
// limit costs time only when a test is about to fail.
constexpr int kWaitMs = 60000;

const std::string kMeasurementId = "G-TEST123";
const std::string kSecret = "s3cr&t=/x";

TEST(Ga4Events, MakesValidEventNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"ClickDownload", "ClickDownload"},
      {"Download Succes!", "Download_Succes_"},
      {"1st", "e_1st"},
      {"_x", "e__x"},
      {"caf\xc3\xa9", "caf__"},
      {"ga_session", "e_ga_session"},
      {"Google_thing", "e_Google_thing"},
      {"", "event"},
      // GA4 takes its own event names with a 2xx and drops them: they go out mangled, matched
      // exactly (GA4's names are case-sensitive) once the name is valid.
      {"session_start", "e_session_start"},
      {"first visit", "e_first_visit"},
      {"error", "e_error"},
      {"user_engagement", "e_user_engagement"},
      {"screen_view", "e_screen_view"},
      {"ad_activeview", "e_ad_activeview"},
      {"app_store_subscription_cancel", "e_app_store_subscription_cancel"},
      {"notification_send", "e_notification_send"},
      {"Error", "Error"},
      {"Session_Start", "Session_Start"},
      {"session_started", "session_started"},
      {"errors", "errors"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
  };
  for (const auto& [action, name] : rows) EXPECT_EQ(Ga4EventName(action), name) << action;
}

TEST(Ga4Events, BacksOffExponentiallyWithJitterUpToTheCap) {
  struct TRow {
    int Failures;
    double Jitter;
    int64_t Want;
  };
  // Base 100, cap 1000: the wait doubles with each failure, and full jitter takes off half. Two
  // failures give 200, or 100 with jitter 1; one failure with jitter 0.5 gives 75. Jitter 2.0
  // counts as 1 (400 becomes 200), and 60 failures must reach the cap without overflowing.
  const TRow rows[] = {
      {1, 0, 100}, {2, 0, 200},  {4, 0, 800},    {5, 0, 1000},  {60, 0, 1000},
      {2, 1, 100}, {1, 0.5, 75}, {60, 1.0, 500}, {3, 2.0, 200},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(BackoffMs(row.Failures, 100, 1000, row.Jitter), row.Want)
        << row.Failures << " failures, jitter " << row.Jitter;
  }
}

// A fresh store and a forwarder over it that tries again quickly.
struct TForwarding {
  explicit TForwarding(const std::string& name) : Path(name + ".db") {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Path + suffix);
    Store = std::make_unique<THitStore>(Path);
  }
  void Keep(const std::string& cid, const std::string& action, const std::string& label) {
    TCheckedHit hit;
    hit.ArrivedUs = 1797811200000000 + int64_t(++Count);
    hit.Peer = "127.0.0.1:1";
    hit.Params = {{"v", "1"},
                  {"tid", "UA-1-1"},
                  {"cid", cid},
                  {"t", "event"},
                  {"ec", "MainFeature1"},
                  {"ea", action},
                  {"el", label},
                  {"ev", "0"},
                  {"aid", "80001"},
                  {"an", "Tarvelo Downloader"},
                  {"av", "1.0.0.1"}};
    ASSERT_TRUE(Store->Keep(hit));
  }
  void Forward(const std::string& endpoint, std::function<void(const std::string&)> say = {}) {
    TGa4Options options;
    options.Say = std::move(say);
    options.DbPath = Path;
    options.Url = Ga4CollectUrl(endpoint, kMeasurementId, kSecret);
    options.BackoffBaseMs = 20;
    options.BackoffMaxMs = 200;
    options.TimeoutMs = 300;
    options.IdleMs = 20;
    Forwarder = std::make_unique<TGa4Forwarder>(options);
  }
  int64_t Unforwarded() {
    TSqlDatabase db(Path, false);
    TSqlStatement q(db, "SELECT count(*) FROM hits WHERE forwarded_us IS NULL");
    return q.Step() ? q.Int(0) : -1;
  }
  bool AllForwarded() {
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < end) {
      if (Unforwarded() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Path;
  int Count = 0;
  std::unique_ptr<THitStore> Store;
  // Declared after Store, so it is destroyed first.
  std::unique_ptr<TGa4Forwarder> Forwarder;
};

TEST(Ga4Forwarding, SendsEveryHitOnceAsAValidEventInRequestsOfOneClient) {
  TGa4StandIn upstream(kMeasurementId, kSecret);
  TForwarding f("forward-all");
  // Three clients interleaved; one with more than a request's worth of hits.
  for (int i = 0; i < 30; ++i) {
    f.Keep("a", "ClickDownload", std::to_string(i));
    if (i < 20) f.Keep("b", "Download Succes", "caf\xc3\xa9 \"" + std::to_string(i) + "\"");
    if (i < 10) f.Keep("c", "InstallComplateCostTime", std::string(150, 'x'));
  }
  f.Keep("c", "session_start", "1");
  f.Forward(upstream.Endpoint());
  ASSERT_TRUE(f.AllForwarded());
  f.Forwarder.reset();

  EXPECT_EQ(upstream.Rejected(), 0) << ::testing::PrintToString(upstream.Problems());
  const std::vector<TStandInEvent> events = upstream.Events();
  ASSERT_EQ(events.size(), 61u);
  std::map<std::string, std::vector<const TStandInEvent*>> byClient;
  for (const TStandInEvent& e : events) byClient[e.ClientId].push_back(&e);
  ASSERT_EQ(byClient["a"].size(), 30u);
  ASSERT_EQ(byClient["b"].size(), 20u);
  ASSERT_EQ(byClient["c"].size(), 11u);
  // Each client's hits in the order they arrived.
  for (size_t i = 0; i < 30; ++i) {
    const TStandInEvent& e = *byClient["a"][i];
    EXPECT_EQ(e.Name, "ClickDownload");
    EXPECT_EQ(e.Params,
              (std::vector<std::pair<std::string, std::string>>{{"event_category", "MainFeature1"},
                                                                {"event_label", std::to_string(i)},
                                                                {"value", "0"},
                                                                {"app_id", "80001"},
                                                                {"app_name", "Tarvelo Downloader"},
                                                                {"app_version", "1.0.0.1"}}));
  }
  EXPECT_EQ(byClient["b"][3]->Name, "Download_Succes");
  EXPECT_EQ(byClient["b"][3]->Params[1].second, "caf\xc3\xa9 \"3\"");
  EXPECT_EQ(byClient["c"][0]->Params[1].second, std::string(100, 'x'));
  EXPECT_EQ(byClient["c"][10]->Name, "e_session_start");
  EXPECT_GT(byClient["c"][0]->TimestampMicros, 1797811200000000);
  // 30 hits of one client take two requests, and the others one each.
  EXPECT_EQ(upstream.Requests(), 4);
}

TEST(Ga4Forwarding, KeepsEveryHitWhileTheUpstreamFailsStallsOrRefuses) {
  const std::pair<const char*, TStandInMode> modes[] = {
      {"fails", TStandInMode::Fail},
      {"stalls", TStandInMode::Stall},
      {"refuses", TStandInMode::Refuse},
  };
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    TGa4StandIn upstream(kMeasurementId, kSecret);
    upstream.SetMode(mode);
    TForwarding f(std::string("forward-") + name);
    // Spreads the hits over clients r0, r1 and r2, ten each.
    for (int i = 0; i < 30; ++i) f.Keep("r" + std::to_string(i % 3), "Start", std::to_string(i));
    f.Forward(upstream.Endpoint());
    // Tried again and again, and nothing marked.
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    // Counts connections, not requests, because a refused connection is closed before a request is
    // read.
    while (upstream.Connections() < 3 && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(upstream.Connections(), 3);
    EXPECT_EQ(f.Unforwarded(), 30);
    upstream.SetMode(TStandInMode::Accept);
    ASSERT_TRUE(f.AllForwarded());
    f.Forwarder.reset();
    EXPECT_EQ(upstream.Rejected(), 0);
    EXPECT_EQ(upstream.Events().size(), 30u);
  }
}

// The notes about a failing upstream come once each way, and "works again" with the first
// request that gets through, not once the outbox is empty: a long outbox after an outage
// takes a while to send.
TEST(Ga4Forwarding, SaysItWorksAgainAtTheFirstSuccess) {
  TGa4StandIn upstream(kMeasurementId, kSecret);
  upstream.SetMode(TStandInMode::Fail);
  TForwarding f("forward-again");
  for (int i = 0; i < 300; ++i) f.Keep("a", "Start", std::to_string(i));
  std::mutex lock;
  std::vector<std::pair<std::string, int64_t>> notes;  // each note and the outbox then
  f.Forward(upstream.Endpoint(), [&](const std::string& note) {
    const int64_t left = f.Unforwarded();
    std::lock_guard<std::mutex> guard(lock);
    notes.emplace_back(note, left);
  });
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (upstream.Requests() < 3 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  upstream.SetMode(TStandInMode::Accept);
  ASSERT_TRUE(f.AllForwarded());
  f.Forwarder.reset();
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_EQ(notes[0].first, "forwarding to GA4 failed; trying again with back-off");
  EXPECT_EQ(notes[1].first, "forwarding to GA4 works again");
  // One request of 25 was marked, the rest still waited.
  EXPECT_EQ(notes[1].second, 275);
}

}  // namespace
