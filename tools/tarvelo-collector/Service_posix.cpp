#include "tools/tarvelo-collector/Service.h"

#include <stdio.h>

#include <exception>
#include <fstream>

#include "platform/os/Text.h"
#include "tools/tarvelo-collector/FunnelReport.h"
#include "tools/tarvelo-collector/HitStore.h"

namespace {

class TStoreService : public TService {
 public:
  explicit TStoreService(const TServiceOptions& options) : FStore(options.DbPath) {}
  THitSink& Sink() override { return FStore; }

 private:
  THitStore FStore;
};

}  // namespace

bool HasService() { return true; }

std::unique_ptr<TService> StartService(const TServiceOptions& options) {
  return std::make_unique<TStoreService>(options);
}

int RunReport(const std::vector<std::u16string>& args) {
  auto usage = [](const std::string& why) {
    fputs(("tarvelo-collector report: " + why +
           "\nusage: tarvelo-collector report --db FILE [--tid ID] [--since YYYY-MM-DD]"
           " [--html OUT.html]\n")
              .c_str(),
          stderr);
    return 2;
  };
  std::string db, html;
  TReportFilter filter;
  // Arguments come in pairs of name and value. The name is checked first, so a stray last word is
  // reported as unknown and not as lacking a value; of an option given twice, the last value
  // counts.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string name = TextToUtf8(args[i]);
    if (name != "--db" && name != "--tid" && name != "--since" && name != "--html") {
      return usage("unknown argument " + name);
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) return usage(name + " needs a value");
    const std::string value = TextToUtf8(args[i + 1]);
    if (name == "--db") {
      db = value;
    } else if (name == "--tid") {
      filter.TrackingId = value;
    } else if (name == "--html") {
      html = value;
    } else if (const auto day = ParseDay(value)) {
      filter.SinceUs = *day;
    } else {
      return usage("--since takes a date, YYYY-MM-DD");
    }
  }
  if (db.empty()) return usage("--db is needed");
  try {
    // Opened without creating, so a mistyped path is an error and leaves no empty database behind.
    TSqlDatabase database(db, false);
    const TFunnelReport report = BuildFunnelReport(database, filter);
    // Printed before the page is written, so the table is there even when the HTML file fails.
    fputs(FunnelText(report).c_str(), stdout);
    if (!html.empty()) {
      std::string title = "Install funnel";
      if (filter.TrackingId) title += " of " + *filter.TrackingId;
      std::ofstream out(html, std::ios::binary | std::ios::trunc);
      out << FunnelHtml(report, title);
      // Closing flushes the buffer, so a full disk may show only now; the one test below covers
      // opening, writing and closing.
      out.close();
      if (!out) {
        fputs(("tarvelo-collector report: cannot write " + html + "\n").c_str(), stderr);
        return 1;
      }
    }
  } catch (const std::exception& e) {
    fputs((std::string("tarvelo-collector report: ") + e.what() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
