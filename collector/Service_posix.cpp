/*
 * Joins the durable store, the GA4 forwarder and the funnel report to the interface the tool
 * calls. StartService opens the store first, which creates the tables, and then starts a forwarder
 * on the same database path if forwarding is asked for. The two share no objects, only the file,
 * each through its own connection. RunReport stands apart: it parses its own arguments and opens
 * the database itself, so it needs no service in the same process.
 */
#include "collector/Service.h"

#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <fstream>

#include "collector/FunnelReport.h"
#include "collector/Ga4Forwarder.h"
#include "collector/HitStore.h"
#include "platform/os/Exception.h"
#include "platform/os/Text.h"

namespace {

// The stream's API secret: from the file when one is named, else from the environment; the
// line end and surrounding blanks of a file are not part of it. Never in a message.
std::string ApiSecret(const TServiceOptions& options) {
  std::string secret;
  if (!options.SecretFile.empty()) {
    std::ifstream in(options.SecretFile, std::ios::binary);
    if (!in) throw Exception(u"cannot read the API secret file " + Utf8ToText(options.SecretFile));
    // With NUL as the delimiter this reads across line ends, so the whole of a text file arrives
    // and Trim takes off the last line end.
    std::getline(in, secret, '\0');
  } else if (const char* env = getenv("TARVELO_GA4_API_SECRET")) {
    secret = env;
  }
  secret = std::string(Trim(secret));
  // A named file that is empty or blank ends here too; the environment is not tried in its place.
  if (secret.empty()) {
    throw Exception(
        u"--forward-ga4 needs the API secret in TARVELO_GA4_API_SECRET or --api-secret-file");
  }
  return secret;
}

// "G-" and letters or digits, so that it goes into the URL as it is.
bool IsMeasurementId(const std::string& id) {
  // Three characters are the prefix and at least one more: "G-A" passes, "G-" and "g-A" do not.
  if (id.size() < 3 || id.size() > 40 || id.compare(0, 2, "G-") != 0) return false;
  for (size_t i = 2; i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

class TStoreService : public TService {
 public:
  explicit TStoreService(const TServiceOptions& options) : FStore(options.DbPath) {
    if (!options.ForwardGa4) return;
    if (!IsMeasurementId(options.MeasurementId)) {
      // FStore is complete by now, so raising here still runs its destructor, which stops the
      // writer thread.
      throw Exception(u"the measurement ID is G- and letters or digits");
    }
    TGa4Options ga4;
    ga4.DbPath = options.DbPath;
    ga4.Url = Ga4CollectUrl(options.Ga4Url.empty() ? kGa4Endpoint : options.Ga4Url,
                            options.MeasurementId, ApiSecret(options));
    FForwarder = std::make_unique<TGa4Forwarder>(std::move(ga4));
  }
  THitSink& Sink() override { return FStore; }

 private:
  // Declared before the forwarder and so destroyed after it: the forwarder's thread has been
  // joined by the time the store closes.
  THitStore FStore;
  std::unique_ptr<TGa4Forwarder> FForwarder;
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
  // Each option takes a value, so names sit at even positions and the loop moves in pairs.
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
      // Only --since is left at this point, because the name was checked against the four options
      // above.
      filter.SinceUs = *day;
    } else {
      return usage("--since takes a date, YYYY-MM-DD");
    }
  }
  if (db.empty()) return usage("--db is needed");
  try {
    // Opened without creating, so a mistyped path is an error and not a report on a new, empty
    // database.
    TSqlDatabase database(db, false);
    const TFunnelReport report = BuildFunnelReport(database, filter);
    fputs(FunnelText(report).c_str(), stdout);
    if (!html.empty()) {
      std::string title = "Install funnel";
      if (filter.TrackingId) title += " of " + *filter.TrackingId;
      std::ofstream out(html, std::ios::binary | std::ios::trunc);
      out << FunnelHtml(report, title);
      // Closing flushes the stream, so a write that fails late, as on a full disk, shows in the
      // test below.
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
