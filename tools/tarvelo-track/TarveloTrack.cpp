// tarvelo-track: starts the tracker (its four start-up hits), sends one event, frees the
// tracker (the stop hit), gives the hits a second to leave and exits.
#include "tools/tarvelo-track/TarveloTrack.h"

#include <stdio.h>

#include <chrono>
#include <exception>
#include <thread>

#include "analytics/GaTracker.h"
#include "analytics/UploadThread.h"
#include "net/http/HTTPClient.h"
#include "platform/os/Exception.h"
#include "platform/os/Socket.h"
#include "platform/os/Text.h"

namespace {

const char kUsage[] =
    "usage: tarvelo-track --collect URL --tid ID [--app-id ID] [--app-name NAME]\n"
    "                     [--app-version V] CATEGORY ACTION [LABEL [VALUE]]\n"
    "  --collect URL      where the hits are posted (http:// or https://)\n"
    "  --tid ID           tracking ID, UA-digits-digit\n"
    "  --app-id ID        default 80001\n"
    "  --app-name NAME    default \"Tarvelo Downloader\"\n"
    "  --app-version V    default 1.0.0.1\n"
    "Sends SysOS, SysLanguage, SysCountry and Start, then the event, then Stop; prints the\n"
    "client ID of the run. Exit code: 0 once sent, 2 for a rejected argument.\n";

void Err(const std::string& text) { fputs(text.c_str(), stderr); }

int Usage(const std::string& why) {
  Err("tarvelo-track: " + why + "\n" + kUsage);
  return 2;
}

int Rejected(const Exception& e) {
  Err("tarvelo-track: " + TextToUtf8(e.Message) + "\n");
  return 2;
}

struct TOptions {
  std::u16string Collect, TrackingID;
  std::u16string AppID = u"80001";
  std::u16string AppName = u"Tarvelo Downloader";
  std::u16string AppVersion = u"1.0.0.1";
  std::u16string Category, Action, Label;
  int32_t Value = 0;
};

int ParseArgs(const std::vector<std::u16string>& args, TOptions& o) {
  std::vector<std::u16string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    std::u16string* target = nullptr;
    if (a == u"--collect") target = &o.Collect;
    if (a == u"--tid") target = &o.TrackingID;
    if (a == u"--app-id") target = &o.AppID;
    if (a == u"--app-name") target = &o.AppName;
    if (a == u"--app-version") target = &o.AppVersion;
    if (target) {
      if (i + 1 == args.size()) return Usage(TextToUtf8(a) + " needs a value");
      *target = args[++i];
    } else if (a.size() > 2 && a.starts_with(u"--")) {
      return Usage("unknown option " + TextToUtf8(a));
    } else {
      positional.push_back(a);
    }
  }
  if (o.Collect.empty()) return Usage("--collect is required");
  TUrlParts parts;
  if (!SplitUrl(o.Collect, parts)) return Usage("--collect needs an http:// or https:// URL");
  if (positional.size() < 2 || positional.size() > 4) return Usage("CATEGORY and ACTION needed");
  o.Category = positional[0];
  o.Action = positional[1];
  if (positional.size() > 2) o.Label = positional[2];
  if (positional.size() > 3 && !TryStrToInt(positional[3], o.Value)) {
    return Usage("VALUE must be a whole number");
  }
  return 0;
}

}  // namespace

int RunTarveloTrack(const std::vector<std::u16string>& args) {
  TOptions o;
  if (const int bad = ParseArgs(args, o)) return bad;
  try {
    // A rejected argument must not leave hits behind it: not the start-up hits, and not the
    // stop hit that a tracker made in vain would send at exit.
    CheckStart(o.TrackingID, o.AppName);
    CheckEvent(o.Category, o.Action);
  } catch (const Exception& e) {
    return Rejected(e);
  }
  try {
    SocketsStartup();
  } catch (const std::exception& e) {
    Err(std::string("tarvelo-track: ") + e.what() + "\n");
    return 1;
  }
  SetCollectURL(o.Collect);
  try {
    GATracker()->Start(o.TrackingID, o.AppID, o.AppName, o.AppVersion);
    GATracker()->SendEvent(o.Category, o.Action, o.Label, o.Value);
  } catch (const Exception& e) {
    return Rejected(e);
  }
  printf("client ID %s\n", TextToUtf8(GATracker()->ClientID()).c_str());
  fflush(stdout);
  FreeGATracker();
  // As the program does on its way out: a second for the last hits, then whatever is still
  // running is cut off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return 0;
}
