// Form POSTs of a 200-byte body to a local nginx that answers 200, as the hit upload sends
// them: through one THTTPClient kept alive, and through a fresh THTTPClient per request (what
// each upload thread does), against curl posting the same in one process, with keep-alive
// and with a new connection per request. Prints requests/s, the ratios to curl and how many
// connections nginx saw for each.
//
// usage: bench_http_post [REQUESTS]   under tests/http/nginx/with-nginx
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "bench/common/BenchUtil.h"
#include "net/http/HTTPClient.h"
#include "platform/os/Socket.h"
#include "platform/os/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// 200 bytes, shaped like an analytics hit.
std::string FormBody() {
  std::string body =
      "v=1&tid=UA-00000000-1&cid=5e1f0c4a-7d7d-4a1b-9055-6d8c3f2e1a00&t=event"
      "&ec=Install&ea=DownloadSucces&el=";
  while (body.size() < 200) body += 'x';
  return body;
}

std::string Env(const char* name) {
  const char* value = getenv(name);
  if (!value) {
    fprintf(stderr, "%s is not set: run under tests/http/nginx/with-nginx\n", name);
    exit(2);
  }
  return value;
}

// Counts the connections of the access log lines written since the last call; the first
// field of each line is nginx's connection number.
class TConnectionCounter {
 public:
  explicit TConnectionCounter(std::string log) : FLog(std::move(log)) { Count(); }
  size_t Count() {
    // nginx logs a request just after its answer has gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(FLog);
    std::string line;
    std::set<std::string> connections;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
      if (lineNo++ < FSeen) continue;
      connections.insert(line.substr(0, line.find(' ')));
    }
    FSeen = lineNo;
    return connections.size();
  }

 private:
  std::string FLog;
  size_t FSeen = 0;
};

// Seconds for `requests` POSTs; 0 when any failed. `noDelay` turns Nagle's algorithm off on
// the client's socket, to show what waiting for the ACK of the head costs.
double Ours(const std::u16string& url, const std::u16string& body, int requests, bool reuse,
            bool noDelay) {
  const auto start = Clock::now();
  THTTPClient kept;
  kept.Transport().Socket().NoDelay = noDelay;
  for (int i = 0; i < requests; ++i) {
    std::string response;
    bool ok;
    if (reuse) {
      ok = kept.Post(url, body, response);
    } else {
      THTTPClient fresh;
      fresh.Transport().Socket().NoDelay = noDelay;
      ok = fresh.Post(url, body, response);
    }
    if (!ok || response != "posted\n") {
      fprintf(stderr, "request %d failed (response '%s')\n", i + 1, response.c_str());
      return 0;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for curl posting `requests` times from one config file, as a whole process.
double Curl(const std::string& config, bool keepAlive) {
  const std::string cmd = "curl -s -f -o /dev/null --noproxy '*' " +
                          std::string(keepAlive ? "" : "-H 'Connection: close' ") + "-K '" +
                          config + "' >/dev/null";
  return TimeCommand(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? atoi(argv[1]) : 2000;
  if (requests <= 0) {
    fprintf(stderr, "usage: %s [REQUESTS]\n", argv[0]);
    return 2;
  }
  const std::string url = "http://127.0.0.1:" + Env("TARVELO_NGINX_PORT") + "/post";
  const std::string body = FormBody();
  TConnectionCounter connections(Env("TARVELO_NGINX_ACCESS_LOG"));

  // One curl process posts the body to every URL of its config.
  const std::string config = Env("TARVELO_NGINX_ROOT") + "/../curl-post.cfg";
  {
    std::ofstream out(config);
    out << "data = \"" << body << "\"\n";
    for (int i = 0; i < requests; ++i) out << "url = \"" << url << "\"\n";
  }

  SocketsStartup();
  const std::u16string url16 = AsciiToText(url);
  const std::u16string body16 = AsciiToText(body);
  printf("%d form POSTs of %zu bytes to nginx on loopback, best of 3 runs each\n", requests,
         body.size());

  struct TMode {
    const char* Label;
    std::function<double()> Run;
    size_t Connections = 0;
    double Seconds = 0;
  };
  TMode modes[] = {
      {"curl, keep-alive           ", [&] { return Curl(config, true); }},
      {"curl, connection per POST  ", [&] { return Curl(config, false); }},
      {"(a) one THTTPClient reused ", [&] { return Ours(url16, body16, requests, true, false); }},
      {"(b) THTTPClient per POST   ", [&] { return Ours(url16, body16, requests, false, false); }},
      {"(a) with TCP_NODELAY       ", [&] { return Ours(url16, body16, requests, true, true); }},
      {"(b) with TCP_NODELAY       ", [&] { return Ours(url16, body16, requests, false, true); }},
  };
  int status = 0;
  for (TMode& m : modes) {
    m.Seconds = Best(3, m.Run);
    m.Connections = connections.Count();
    if (m.Seconds == 0) status = 1;
  }
  const double perSecond[] = {
      modes[0].Seconds ? requests / modes[0].Seconds : 0,
      modes[1].Seconds ? requests / modes[1].Seconds : 0,
  };
  for (size_t i = 0; i < std::size(modes); ++i) {
    const TMode& m = modes[i];
    if (m.Seconds == 0) {
      printf("%s failed\n", m.Label);
      continue;
    }
    const double rps = requests / m.Seconds;
    // Ours against curl in the same connection mode.
    const double peer = i == 0 || i == 1 ? 0 : perSecond[(i - 2) % 2];
    printf("%s %8.0f requests/s  %5zu connections in 3 runs", m.Label, rps, m.Connections);
    if (peer > 0) printf("   ratio to curl %.2f", rps / peer);
    printf("\n");
  }
  SocketsCleanup();
  return status;
}
