// tarvelo-collector: runs the local collection service until it is told to stop.
#include "collector/TarveloCollector.h"

#include <stdio.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "collector/Collector.h"
#include "collector/Service.h"
#include "platform/os/Socket.h"
#include "platform/os/Text.h"

namespace {

// The default of --delay is written here as text and in ParseArgs as a number; change both
// together.
const char kUsage[] =
    "usage: tarvelo-collector [options]\n"
    "       tarvelo-collector report --db FILE [--tid ID] [--since YYYY-MM-DD] [--html OUT]\n"
    "  --port N          listen on port N (default 0: any free port)\n"
    "  --listen ADDRESS  the IPv4 address to listen on (default 127.0.0.1; 0.0.0.0: all)\n"
    "  --log FILE        append one JSON line per hit to FILE\n"
    "  --port-file FILE  write the port to FILE once listening\n"
    "  --mode MODE       answer (200 with a GIF, the default), slow (the same after --delay),\n"
    "                    refuse (503, hits still recorded), close (close every connection)\n"
    "  --delay MS        how long slow mode holds each answer back (default 2000)\n"
    "  --db FILE         the service: check every hit, store it in the SQLite file FILE and\n"
    "                    answer 200 once it is committed (Linux build)\n"
    "  --forward-ga4     forward the stored hits to GA4 (with --db and --measurement-id)\n"
    "  --measurement-id G-XXXXXXX   the GA4 data stream\n"
    "  --ga4-url URL     where the events go (default the Measurement Protocol endpoint)\n"
    "  --api-secret-file FILE  the stream's API secret (else TARVELO_GA4_API_SECRET)\n"
    "Prints \"listening on URL\" and runs until interrupted.\n"
    "Exit code: 0 after a stop, 1 when it cannot listen, 2 for bad arguments.\n";

void Err(const std::string& text) { fputs(text.c_str(), stderr); }

// Returns the exit code for bad arguments, so that a caller can print the reason and leave in one
// statement.
int Usage(const std::string& why) {
  Err("tarvelo-collector: " + why + "\n" + kUsage);
  return 2;
}

struct TToolOptions {
  TCollectorOptions Collector;
  TServiceOptions Service;
  std::u16string PortFile;
  // Tells an explicit --delay 0, which is kept, from no --delay at all, which becomes 2000.
  bool DelayGiven = false;
};

bool ParseNumber(std::u16string_view text, int32_t low, int32_t high, int32_t& value) {
  // Blanks and a plus sign in front are refused here, whatever TryStrToInt makes of them. The
  // value may have been written even when the result is false, so callers use it only after true.
  if (text.empty() || text.front() == u' ' || text.front() == u'+') return false;
  return TryStrToInt(text, value) && value >= low && value <= high;
}

// Returns 0 when the options are good, else the exit code (after the usage message).
int ParseArgs(const std::vector<std::u16string>& args, TToolOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    const std::string name = TextToUtf8(a);
    // In a build without the service these names get the same "unknown argument" answer as a
    // misspelt one.
    const bool serviceArg = a == u"--db" || a == u"--forward-ga4" || a == u"--measurement-id" ||
                            a == u"--ga4-url" || a == u"--api-secret-file";
    if ((a != u"--port" && a != u"--listen" && a != u"--log" && a != u"--port-file" &&
         a != u"--mode" && a != u"--delay" && !serviceArg) ||
        (serviceArg && !HasService())) {
      return Usage("unknown argument " + name);
    }
    // The one option without a value, so it is handled before the next argument is taken as one.
    if (a == u"--forward-ga4") {
      o.Service.ForwardGa4 = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage(name + " needs a value");
    // Takes the next argument whatever it looks like: after "--log --db" the log file is named
    // "--db".
    const std::u16string& v = args[++i];
    int32_t n = 0;
    if (a == u"--port") {
      if (!ParseNumber(v, 0, 65535, n)) return Usage("--port takes a number from 0 to 65535");
      // The range check above makes the cast lossless: 65535 is the largest value of uint16_t.
      o.Collector.Port = uint16_t(n);
    } else if (a == u"--listen") {
      if (!ParseIPv4(TextToUtf8(v), o.Collector.Address)) {
        return Usage("--listen takes an IPv4 address");
      }
    } else if (a == u"--log") {
      if (v.empty()) return Usage("--log needs a file name");
      o.Collector.LogPath = TextToUtf8(v);
    } else if (a == u"--port-file") {
      if (v.empty()) return Usage("--port-file needs a file name");
      o.PortFile = v;
    } else if (a == u"--db" || a == u"--api-secret-file" || a == u"--measurement-id" ||
               a == u"--ga4-url") {
      if (v.empty()) return Usage(name + " needs a value");
      // The enclosing condition lets in four names, so the last arm can only be --ga4-url.
      std::string& field = a == u"--db"                ? o.Service.DbPath
                           : a == u"--api-secret-file" ? o.Service.SecretFile
                           : a == u"--measurement-id"  ? o.Service.MeasurementId
                                                       : o.Service.Ga4Url;
      field = TextToUtf8(v);
    } else if (a == u"--mode") {
      if (v == u"answer") {
        o.Collector.Mode = TCollectorMode::Answer;
      } else if (v == u"slow") {
        o.Collector.Mode = TCollectorMode::Slow;
      } else if (v == u"refuse") {
        o.Collector.Mode = TCollectorMode::Refuse;
      } else if (v == u"close") {
        o.Collector.Mode = TCollectorMode::Close;
      } else {
        return Usage("--mode takes answer, slow, refuse or close");
      }
    } else {
      // Only --delay gets this far, as the other names are matched above. The upper bound is that
      // of int32_t, so in effect this refuses negative numbers and what is not a number.
      if (!ParseNumber(v, 0, INT32_MAX, n)) return Usage("--delay takes milliseconds");
      o.Collector.DelayMs = n;
      o.DelayGiven = true;
    }
  }
  if (!o.DelayGiven) o.Collector.DelayMs = 2000;
  // Options that depend on each other are checked after the loop, so their order on the command
  // line does not matter.
  if (o.Service.ForwardGa4 && (o.Service.DbPath.empty() || o.Service.MeasurementId.empty())) {
    return Usage("--forward-ga4 needs --db and --measurement-id");
  }
  // Without --forward-ga4 these settings would have no effect; refusing them shows the user that
  // nothing would be forwarded.
  if (!o.Service.ForwardGa4 && (!o.Service.MeasurementId.empty() || !o.Service.Ga4Url.empty() ||
                                !o.Service.SecretFile.empty())) {
    return Usage("--measurement-id, --ga4-url and --api-secret-file go with --forward-ga4");
  }
  return 0;
}

// Written beside the target and renamed onto it, so that a script polling for the file never
// reads it half written.
bool WritePortFile(const std::u16string& fileName, uint16_t port) {
  const std::filesystem::path path(fileName);
  std::filesystem::path temp = path;
  // "port.txt" is written as "port.txt.tmp" in the same directory, which keeps the rename within
  // one file system.
  temp += u".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << port << '\n';
    // Closed before the test, so that an error in flushing counts, and before the rename, which
    // some systems refuse for an open file.
    out.close();
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(temp, path, error);
  if (error) {
    // Not every system renames onto an existing file.
    std::filesystem::remove(path, error);
    // Overwrites the error of the remove, so this rename alone decides the result. Between the two
    // calls a polling script finds no file, but never part of one.
    std::filesystem::rename(temp, path, error);
  }
  return !error;
}

}  // namespace

// Runs either the report or the collector and returns the exit code. waitForStop blocks the
// calling thread until the platform's entry point sees a request to stop; the collector lives
// until it returns.
int RunTarveloCollector(const std::vector<std::u16string>& args,
                        const std::function<void()>& waitForStop) {
  // Recognised as the first argument only; anywhere else "report" goes through ParseArgs as an
  // option or a value. The report runs without starting the sockets.
  if (!args.empty() && args.front() == u"report") {
    if (!HasService()) return Usage("report needs the Linux build");
    return RunReport({args.begin() + 1, args.end()});
  }
  TToolOptions o;
  if (const int bad = ParseArgs(args, o)) return bad;
  try {
    // Has a try block of its own, so that a failed startup returns without reaching
    // SocketsCleanup.
    SocketsStartup();
  } catch (const std::exception& e) {
    Err(std::string("tarvelo-collector: ") + e.what() + "\n");
    return 1;
  }
  int code = 0;
  try {
    // The store outlives the collector, whose connections may still be handing it hits.
    std::unique_ptr<TService> service;
    if (!o.Service.DbPath.empty()) {
      service = StartService(o.Service);
      // The collector gets a plain pointer into the service, set before the collector is built
      // from these options. Without --db neither the sink nor the service limits are set here.
      o.Collector.Sink = &service->Sink();
      o.Collector.Limits = kServiceLimits;
    }
    TCollector collector(o.Collector);
    printf("listening on %s\n", TextToUtf8(collector.URL()).c_str());
    // Output to a pipe is buffered, so without the flush a script waiting for this line might not
    // see it until the tool ends.
    fflush(stdout);
    // Written only once the collector exists: with --port 0 the actual port is not known earlier.
    // On failure the wait is skipped and the tool ends with code 1.
    if (!o.PortFile.empty() && !WritePortFile(o.PortFile, collector.Port())) {
      Err("tarvelo-collector: cannot write the port file " + TextToUtf8(o.PortFile) + "\n");
      code = 1;
    } else {
      waitForStop();
    }
  } catch (const std::exception& e) {
    Err(std::string("tarvelo-collector: ") + e.what() + "\n");
    code = 1;
  }
  // The collector and then the service were destroyed on leaving the try block, by an exception
  // too, so neither is left when the sockets are shut down.
  SocketsCleanup();
  return code;
}
