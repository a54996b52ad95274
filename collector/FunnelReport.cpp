#include "collector/FunnelReport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "platform/os/Text.h"

namespace {

// The steps of an install, in order, and the failure that may end a run at each.
struct TStepDef {
  const char* Action;
  const char* Failure;
};
constexpr TStepDef kSteps[] = {
    {"Start", nullptr},
    {"ClickDownload", "DownloadFail"},
    {"DownloadSucces", "InstallFail"},
    {"InstallSucces", nullptr},
    {"ClickLanch", nullptr},
    {"CloseInstall", nullptr},
};
constexpr int kStepCount = int(std::size(kSteps));

struct TRun {
  int64_t FirstUs = INT64_MAX;
  int Furthest = -1;  // the last step of the unbroken row of steps from the first
  std::set<std::string> Actions;
  std::string System, Bits, Language, Country;
  // Positions in arrival order; -1: not sent.
  int64_t FirstRetry = -1, LastInstalled = -1;
};

TCounts Sorted(const std::map<std::string, int64_t>& counts) {
  TCounts out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::string Day(int64_t us) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<microseconds>(microseconds(us)));
  const year_month_day date{day};
  char text[16];
  snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
           unsigned(date.day()));
  return text;
}

// A label of whole seconds; nullopt for anything else.
std::optional<int64_t> Seconds(const std::string& label) {
  if (label.empty() || label.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (const char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string Percent(int64_t part, int64_t whole) {
  if (whole == 0) return "-";
  char text[16];
  snprintf(text, sizeof text, "%.1f%%", 100.0 * double(part) / double(whole));
  return text;
}

// What a client sent, made safe for a terminal: control characters become '?', the C1 ones
// (U+0080 to U+009F) too, since a terminal takes CSI, OSC and ST as it takes ESC sequences.
std::string Printable(const std::string& text) {
  std::u16string wide = Utf8ToText(text);
  for (char16_t& c : wide) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = u'?';
  }
  return TextToUtf8(wide);
}

std::string Pad(std::string text, size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BinName(size_t i) {
  const int64_t low = i == 0 ? 0 : kDurationBins[i - 1];
  if (i == std::size(kDurationBins)) return std::to_string(low) + " s+";
  return std::to_string(low) + "-" + std::to_string(kDurationBins[i] - 1) + " s";
}

std::vector<int64_t> Histogram(const TDurations& d) {
  std::vector<int64_t> bins(std::size(kDurationBins) + 1, 0);
  for (const int64_t s : d.Seconds) {
    size_t i = 0;
    while (i < std::size(kDurationBins) && s >= kDurationBins[i]) ++i;
    ++bins[i];
  }
  return bins;
}

}  // namespace

int64_t TDurations::Percentile(int p) const {
  if (Seconds.empty()) return 0;
  const size_t rank = (size_t(p) * Seconds.size() + 99) / 100;
  return Seconds[std::max<size_t>(rank, 1) - 1];
}

std::optional<int64_t> ParseDay(const std::string& text) {
  using namespace std::chrono;
  unsigned y, m, d;
  char rest;
  if (text.size() != 10 || sscanf(text.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &rest) != 3 ||
      text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  const year_month_day date{year(int(y)), month(m), day(d)};
  if (!date.ok()) return std::nullopt;
  return duration_cast<microseconds>(sys_days(date).time_since_epoch()).count();
}

TFunnelReport BuildFunnelReport(TSqlDatabase& db, const TReportFilter& filter) {
  TFunnelReport report;
  TSqlStatement hits(db,
                     "SELECT cid, ea, el, arrived_us FROM hits WHERE cid IS NOT NULL"
                     " AND (?1 IS NULL OR tid = ?1) AND arrived_us >= ?2"
                     " ORDER BY arrived_us, id");
  if (filter.TrackingId) {
    hits.Bind(1, *filter.TrackingId);
  } else {
    hits.BindNull(1);
  }
  hits.Bind(2, filter.SinceUs);
  std::map<std::string, TRun> runs;
  std::vector<int64_t> download, install;
  std::map<std::string, int64_t> retries;
  while (hits.Step()) {
    const int64_t position = report.Hits++;
    TRun& run = runs[hits.Text(0)];
    const std::string action = hits.Text(1), label = hits.Text(2);
    run.FirstUs = std::min(run.FirstUs, hits.Int(3));
    run.Actions.insert(action);
    if (action == "System") run.System = label;
    if (action == "SystemBit") run.Bits = label;
    if (action == "SysLanguage") run.Language = label;
    if (action == "SysCountry") run.Country = label;
    if (action == "ClickRetry") {
      ++retries[label.empty() ? std::string("(unknown)") : label];
      if (run.FirstRetry < 0) run.FirstRetry = position;
    }
    if (action == "InstallSucces") run.LastInstalled = position;
    if (const auto s = Seconds(label)) {
      if (action == "DownloadSucces") download.push_back(*s);
      if (action == "InstallComplateCostTime") install.push_back(*s);
    }
  }
  report.Runs = int64_t(runs.size());
  for (const TStepDef& def : kSteps) {
    TFunnelStep step;
    step.Action = def.Action;
    if (def.Failure) step.Failure = def.Failure;
    report.Steps.push_back(step);
  }
  std::map<std::string, int64_t> system, bits, language, country, day;
  auto known = [](const std::string& s) { return s.empty() ? std::string("(unknown)") : s; };
  for (auto& [cid, run] : runs) {
    while (run.Furthest + 1 < kStepCount && run.Actions.count(kSteps[run.Furthest + 1].Action)) {
      ++report.Steps[size_t(++run.Furthest)].Runs;
    }
    if (run.Furthest >= 0) {
      TFunnelStep& last = report.Steps[size_t(run.Furthest)];
      ++last.Stopped;
      if (!last.Failure.empty() && run.Actions.count(last.Failure)) ++last.Failed;
    }
    if (run.FirstRetry >= 0) {
      ++report.RetriedRuns;
      if (run.LastInstalled > run.FirstRetry) ++report.SucceededAfterRetry;
    }
    ++system[known(run.System)];
    ++bits[known(run.Bits)];
    ++language[known(run.Language)];
    ++country[known(run.Country)];
    ++day[Day(run.FirstUs)];
  }
  report.BySystem = Sorted(system);
  report.ByBits = Sorted(bits);
  report.ByLanguage = Sorted(language);
  report.ByCountry = Sorted(country);
  report.ByDay.assign(day.begin(), day.end());
  report.Retries = Sorted(retries);
  std::sort(download.begin(), download.end());
  std::sort(install.begin(), install.end());
  report.Download.Seconds = std::move(download);
  report.Install.Seconds = std::move(install);

  TSqlStatement refused(db, "SELECT reason, count FROM refused ORDER BY count DESC, reason");
  while (refused.Step()) report.Refused.emplace_back(refused.Text(0), refused.Int(1));
  return report;
}

std::string FunnelText(const TFunnelReport& report) {
  std::string out =
      "runs " + std::to_string(report.Runs) + ", hits " + std::to_string(report.Hits) + "\n\n";
  out += Pad("step", 16) + Pad("runs", 8, true) + Pad("of before", 11, true) +
         Pad("stopped here", 14, true) + "  of them failed\n";
  int64_t before = report.Runs;
  for (const TFunnelStep& step : report.Steps) {
    out += Pad(step.Action, 16) + Pad(std::to_string(step.Runs), 8, true) +
           Pad(Percent(step.Runs, before), 11, true) + Pad(std::to_string(step.Stopped), 14, true);
    if (!step.Failure.empty()) out += "  " + std::to_string(step.Failed) + " " + step.Failure;
    out += "\n";
    before = step.Runs;
  }
  out += "\n" + Pad("duration", 16) + Pad("count", 8, true) + Pad("p50", 8, true) +
         Pad("p90", 8, true) + Pad("p99", 8, true) + "\n";
  for (const auto& [name, d] :
       {std::pair<const char*, const TDurations*>{"download", &report.Download},
        {"install", &report.Install}}) {
    out += Pad(name, 16) + Pad(std::to_string(d->Seconds.size()), 8, true);
    for (const int p : {50, 90, 99}) {
      out += Pad(d->Seconds.empty() ? "-" : std::to_string(d->Percentile(p)) + " s", 8, true);
    }
    out += "\n";
  }
  out += "\nruns that retried " + std::to_string(report.RetriedRuns) +
         ", of them succeeded after a retry " + std::to_string(report.SucceededAfterRetry) + "\n";
  auto counts = [&](const char* title, const TCounts& c) {
    out += std::string("\n") + title + "\n";
    for (const auto& [value, n] : c) {
      out += "  " + Pad(Printable(value), 30) + Pad(std::to_string(n), 8, true) + "\n";
    }
  };
  counts("retries by step", report.Retries);
  counts("runs by system version", report.BySystem);
  counts("runs by system bits", report.ByBits);
  counts("runs by language", report.ByLanguage);
  counts("runs by country", report.ByCountry);
  counts("runs per day", report.ByDay);
  if (!report.Refused.empty()) counts("refused requests", report.Refused);
  return out;
}

namespace {

// Horizontal bars, one per row: its label at the left, its count at its end.
std::string BarChart(const std::string& id, const std::string& cssClass,
                     const std::vector<std::pair<std::string, int64_t>>& rows,
                     const std::vector<std::string>& notes) {
  constexpr int kLabel = 150, kBar = 480, kRow = 34;
  int64_t top = 1;
  for (const auto& row : rows) top = std::max(top, row.second);
  const int height = int(rows.size()) * kRow + 10;
  std::string svg = "<svg " + (cssClass.empty() ? "" : "class=\"" + cssClass + "\" ") + "id=\"" +
                    id + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kLabel + kBar + 340) + "\" height=\"" + std::to_string(height) +
                    "\" role=\"img\">\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const int y = int(i) * kRow + 5;
    const int width = std::max<int>(int(rows[i].second * kBar / top), rows[i].second ? 2 : 0);
    svg += "<text x=\"" + std::to_string(kLabel - 8) + "\" y=\"" + std::to_string(y + 19) +
           "\" text-anchor=\"end\">" + Escape(rows[i].first) + "</text>";
    svg += "<rect class=\"bar\" data-label=\"" + Escape(rows[i].first) + "\" data-count=\"" +
           std::to_string(rows[i].second) + "\" x=\"" + std::to_string(kLabel) + "\" y=\"" +
           std::to_string(y) + "\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(kRow - 8) + "\"/>";
    svg += "<text class=\"count\" x=\"" + std::to_string(kLabel + width + 6) + "\" y=\"" +
           std::to_string(y + 19) + "\">" + std::to_string(rows[i].second) +
           (i < notes.size() ? Escape(notes[i]) : std::string()) + "</text>\n";
  }
  return svg + "</svg>\n";
}

std::string Table(const char* title, const TCounts& counts) {
  std::string out = std::string("<table><caption>") + title + "</caption>\n";
  for (const auto& [value, n] : counts) {
    out +=
        "<tr><td>" + Escape(value) + "</td><td class=\"n\">" + std::to_string(n) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

}  // namespace

std::string FunnelHtml(const TFunnelReport& report, const std::string& title) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" + Escape(title) +
      "</title>\n<style>\n"
      "body{font:14px sans-serif;margin:24px;color:#222}\n"
      "h1{font-size:20px}h2{font-size:16px;margin-top:28px}\n"
      "svg text{font:13px sans-serif;fill:#222}\n"
      "#funnel .bar{fill:#3b7dd8}.histogram .bar{fill:#6aa84f}\n"
      "table{border-collapse:collapse;display:inline-table;margin:0 24px 16px 0;"
      "vertical-align:top}\n"
      "caption{font-weight:bold;text-align:left}td{padding:2px 10px;border-bottom:1px solid #ddd}"
      "\ntd.n{text-align:right}\n"
      "</style></head><body>\n<h1>" +
      Escape(title) + "</h1>\n<p>" + std::to_string(report.Runs) + " runs, " +
      std::to_string(report.Hits) + " hits</p>\n<h2>Steps</h2>\n";
  std::vector<std::pair<std::string, int64_t>> steps;
  std::vector<std::string> notes;
  int64_t before = report.Runs;
  for (const TFunnelStep& step : report.Steps) {
    steps.emplace_back(step.Action, step.Runs);
    std::string note =
        " (" + Percent(step.Runs, before) + "; stopped here " + std::to_string(step.Stopped);
    if (!step.Failure.empty()) note += ", " + std::to_string(step.Failed) + " " + step.Failure;
    notes.push_back(note + ")");
    before = step.Runs;
  }
  out += BarChart("funnel", "", steps, notes);
  struct THistogram {
    const char* Name;
    const char* Id;
    const TDurations* Durations;
  };
  for (const THistogram& h : {THistogram{"Download", "download", &report.Download},
                              THistogram{"Install", "install", &report.Install}}) {
    const char* name = h.Name;
    const TDurations* d = h.Durations;
    out += "<h2>" + std::string(name) + " time</h2>\n<p>" + std::to_string(d->Seconds.size()) +
           " runs";
    if (!d->Seconds.empty()) {
      out += ": p50 " + std::to_string(d->Percentile(50)) + " s, p90 " +
             std::to_string(d->Percentile(90)) + " s, p99 " + std::to_string(d->Percentile(99)) +
             " s";
    }
    out += "</p>\n";
    const std::vector<int64_t> bins = Histogram(*d);
    std::vector<std::pair<std::string, int64_t>> rows;
    for (size_t i = 0; i < bins.size(); ++i) rows.emplace_back(BinName(i), bins[i]);
    out += BarChart(h.Id, "histogram", rows, {});
  }
  out += "<h2>Retries</h2>\n<p id=\"retries\">" + std::to_string(report.RetriedRuns) +
         " runs retried, " + std::to_string(report.SucceededAfterRetry) +
         " of them succeeded after a retry</p>\n" + Table("Retries by step", report.Retries);
  out += "<h2>Runs</h2>\n";
  out += Table("System version", report.BySystem) + Table("System bits", report.ByBits) +
         Table("Language", report.ByLanguage) + Table("Country", report.ByCountry) +
         Table("Per day", report.ByDay);
  if (!report.Refused.empty()) out += Table("Refused requests", report.Refused);
  return out + "</body></html>\n";
}
