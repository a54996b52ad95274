#pragma once
// The install funnel, from the hits in the service's database. One run of the program is one
// client ID (cid): the program makes a new one at every start. A run reached a step when it
// sent the step's action and those of every step before it (a run that failed its download
// and closed the window stopped at ClickDownload, not at CloseInstall).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/Sqlite.h"

struct TReportFilter {
  std::optional<std::string> TrackingId;  // only hits of this tid
  int64_t SinceUs = 0;                    // only hits that arrived at or after this
};

struct TFunnelStep {
  std::string Action;   // "Start", "ClickDownload", ...
  int64_t Runs = 0;     // runs that reached the step
  int64_t Stopped = 0;  // runs for which this was the furthest step
  std::string Failure;  // the action that ends a run here with a failure, if any
  int64_t Failed = 0;   // of Stopped, the runs that sent Failure
};

// Durations in whole seconds, as the labels give them, sorted.
struct TDurations {
  std::vector<int64_t> Seconds;
  // Nearest rank: the smallest value that at least p percent of the values do not exceed.
  int64_t Percentile(int p) const;
};

using TCounts = std::vector<std::pair<std::string, int64_t>>;  // largest count first

struct TFunnelReport {
  int64_t Hits = 0;
  int64_t Runs = 0;
  std::vector<TFunnelStep> Steps;
  TDurations Download, Install;
  TCounts BySystem, ByBits, ByLanguage, ByCountry;
  TCounts ByDay;  // "2026-12-21" of each run's first hit, in date order
  TCounts Refused;
  // "Try Again": the ClickRetry hits by label (the step repeated), the runs that sent one, and
  // of those the runs whose "InstallSucces" arrived after their first.
  TCounts Retries;
  int64_t RetriedRuns = 0;
  int64_t SucceededAfterRetry = 0;
};

// The duration histograms' bins: upper bounds in seconds; the last bin takes the rest.
inline constexpr int64_t kDurationBins[] = {5, 10, 20, 30, 60, 120, 300, 600};

TFunnelReport BuildFunnelReport(TSqlDatabase& db, const TReportFilter& filter);
// A table for a terminal.
std::string FunnelText(const TFunnelReport& report);
// One self-contained page: the funnel and the duration histograms as inline SVG.
std::string FunnelHtml(const TFunnelReport& report, const std::string& title);
// "YYYY-MM-DD" as microseconds since 1970 at midnight UTC; nullopt when it is not a date.
std::optional<int64_t> ParseDay(const std::string& text);
