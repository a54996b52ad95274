// The funnel report's figures from a database filled through the store: percentiles by
// nearest rank, the --since date, and which runs a day and a filter take.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collector/FunnelReport.h"
#include "collector/HitStore.h"

namespace {

TEST(FunnelReport, PercentilesAreNearestRank) {
  struct TRow {
    std::vector<int64_t> Seconds;
    int P;
    int64_t Want;
  };
  std::vector<int64_t> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  // Nearest rank takes the value at position ceil(P/100 * n) and never interpolates: for {1, 2},
  // p50 is position 1, so 1 and not 1.5, and p90 rounds 1.8 up to position 2. An empty list gives
  // 0.
  const TRow rows[] = {
      {hundred, 50, 50}, {hundred, 90, 90}, {hundred, 99, 99}, {{7}, 50, 7},
      {{7}, 99, 7},      {{1, 2}, 50, 1},   {{1, 2}, 90, 2},   {{}, 50, 0},
  };
  for (const TRow& row : rows) {
    TDurations d{row.Seconds};
    EXPECT_EQ(d.Percentile(row.P), row.Want) << row.Seconds.size() << " values, p" << row.P;
  }
}

TEST(FunnelReport, ParsesOnlyRealDates) {
  // A day parses to its midnight in microseconds since 1970, the unit of ArrivedUs, so the two
  // compare directly.
  EXPECT_EQ(ParseDay("1970-01-02"), 86400LL * 1000000);
  EXPECT_EQ(ParseDay("2024-02-29"), 1709164800LL * 1000000);
  for (const char* bad :
       {"2023-02-29", "2026-13-01", "2026-1-01", "2026-01-01x", "", "yesterday"}) {
    EXPECT_EQ(ParseDay(bad), std::nullopt) << bad;
  }
}

// Whether text holds a C0 control other than the line end, DEL, or a C1 control (U+0080 to
// U+009F, two bytes in UTF-8).
bool HasControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

// A terminal acts on C1 controls (CSI, OSC, ST) as it does on ESC sequences: a client's label
// must reach the table as plain text, and other characters as they are.
TEST(FunnelReport, TextShowsNoControlCharacterOfALabel) {
  const std::pair<const char*, const char*> rows[] = {
      {"a\x1b[31m", "a?[31m"},           {"a\x7f", "a?"},
      {"a\u009b31m", "a?31m"},           {"a\u009d0;x\u009c", "a?0;x?"},
      {"\u0080-\u0085-\u009f", "?-?-?"}, {"a\u00a0caf\u00e9\u20ac", "a\u00a0caf\u00e9\u20ac"},
  };
  for (const auto& [label, shown] : rows) {
    TFunnelReport report;
    report.BySystem = {{label, 1}};
    const std::string text = FunnelText(report);
    EXPECT_NE(text.find(std::string("  ") + shown + " "), std::string::npos) << shown;
    EXPECT_FALSE(HasControl(text)) << shown;
  }
}

TEST(FunnelReport, TakesTheRunsOfThePropertySinceTheDay) {
  const std::string path = "funnel-report.db";
  // SQLite's side files go too: a log left by an earlier run could bring old rows into the counts.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  const int64_t day1 = *ParseDay("2026-12-20"), day2 = *ParseDay("2026-12-21");
  {
    // The block ends the store's life before the report opens the same file.
    THitStore store(path);
    auto hit = [&](int64_t at, const std::string& tid, const std::string& cid,
                   const std::string& action) {
      TCheckedHit h;
      h.ArrivedUs = at;
      h.Peer = "127.0.0.1:1";
      h.Params = {{"v", "1"}, {"tid", tid}, {"cid", cid}, {"t", "event"}, {"ea", action}};
      ASSERT_TRUE(store.Keep(h));
    };
    hit(day1 + 5, "UA-1-1", "old", "Start");
    hit(day1 + 6, "UA-1-1", "old", "ClickDownload");
    // A run that began before midnight counts on its first day.
    hit(day2 - 1, "UA-1-1", "late", "Start");
    hit(day2 + 1, "UA-1-1", "late", "ClickDownload");
    hit(day2 + 2, "UA-1-1", "new", "Start");
    hit(day2 + 3, "UA-2-2", "other", "Start");
  }
  TSqlDatabase db(path, false);
  // A start of 0 shuts out no hit here; the property drops "other", leaving "old" and "late" with
  // two hits each and "new" with one.
  const TFunnelReport all = BuildFunnelReport(db, {"UA-1-1", 0});
  EXPECT_EQ(all.Runs, 3);
  EXPECT_EQ(all.Hits, 5);
  EXPECT_EQ(all.Steps[0].Runs, 3);
  EXPECT_EQ(all.Steps[1].Runs, 2);
  EXPECT_EQ(all.ByDay, (TCounts{{"2026-12-20", 2}, {"2026-12-21", 1}}));

  // The cut is by hit, not by run: "late" loses its Start at day2 - 1 but stays through its
  // ClickDownload at day2 + 1, and so now counts on the 21st.
  const TFunnelReport since = BuildFunnelReport(db, {"UA-1-1", day2});
  EXPECT_EQ(since.Runs, 2);
  EXPECT_EQ(since.Steps[0].Runs, 1);  // "late" sent its Start the day before
  EXPECT_EQ(since.ByDay, (TCounts{{"2026-12-21", 2}}));

  // Without a property "other" joins the three runs.
  EXPECT_EQ(BuildFunnelReport(db, {std::nullopt, 0}).Runs, 4);
}

// "Try Again" in the report: the retries by step, and the runs whose install succeeded after
// their first retry, by arrival, not by the order in which the store took the hits.
TEST(FunnelReport, CountsRetriesAndTheRunsThatSucceededAfterOne) {
  const std::string path = "funnel-retries.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  {
    THitStore store(path);
    int64_t at = 1000;
    auto run = [&](const std::string& cid, const std::vector<std::string>& events) {
      for (const std::string& e : events) {
        const size_t slash = e.find('/');
        TCheckedHit h;
        h.ArrivedUs = at++;
        h.Peer = "127.0.0.1:1";
        h.Params = {{"v", "1"},
                    {"tid", "UA-1-1"},
                    {"cid", cid},
                    {"t", "event"},
                    {"ea", e.substr(0, slash)}};
        if (slash != std::string::npos) h.Params.emplace_back("el", e.substr(slash + 1));
        ASSERT_TRUE(store.Keep(h));
      }
    };
    run("download-retried", {"Start", "ClickDownload", "DownloadFail", "ClickRetry/Download",
                             "DownloadSucces", "InstallSucces"});
    run("install-twice",
        {"Start", "ClickDownload", "DownloadSucces", "InstallFail", "ClickRetry/Install",
         "InstallFail", "ClickRetry/Install", "InstallSucces"});
    run("still-failing",
        {"Start", "ClickDownload", "DownloadFail", "ClickRetry/Download", "DownloadFail"});
    run("installed-before",
        {"Start", "ClickDownload", "DownloadSucces", "InstallSucces", "ClickRetry/Install"});
    run("plain", {"Start", "ClickDownload", "DownloadSucces", "InstallSucces"});
    // Taken in the other order than it arrived: the retry came first.
    at = 100;
    run("late-store", {"Start", "ClickDownload", "DownloadSucces", "InstallFail"});
    at = 200;
    run("late-store", {"InstallSucces"});
    at = 150;
    run("late-store", {"ClickRetry/Install"});
  }
  TSqlDatabase db(path, false);
  const TFunnelReport report = BuildFunnelReport(db, {"UA-1-1", 0});
  EXPECT_EQ(report.Retries, (TCounts{{"Install", 4}, {"Download", 2}}));
  EXPECT_EQ(report.RetriedRuns, 5);
  EXPECT_EQ(report.SucceededAfterRetry, 3);

  const std::string text = FunnelText(report);
  EXPECT_NE(text.find("runs that retried 5, of them succeeded after a retry 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("retries by step\n  Install "), std::string::npos) << text;
  const std::string html = FunnelHtml(report, "Funnel");
  EXPECT_NE(html.find("<p id=\"retries\">5 runs retried, 3 of them succeeded after a retry</p>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td>Download</td><td class=\"n\">2</td></tr>"), std::string::npos);
}

}  // namespace
