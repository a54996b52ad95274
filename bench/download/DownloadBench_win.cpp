// bench_download URL FILE: downloads URL in five ranges into FILE with the multipart
// downloader, as the installer runs it, and prints the seconds it took, the process's peak
// working set and its CPU time. Trusts the test CA named by TARVELO_TLS_CA_DER meanwhile.
// With TARVELO_BENCH_LINES set it also prints the downloader's diagnostic lines, timed.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/inet/HttpGet.h"
#include "platform/inet/MultipartHttpDownloader.h"
#include "platform/os/FileStream.h"
#include "platform/os/MainThread.h"
#include "platform/os/Stream.h"
#include "platform/os/Text.h"
#include "tests/support/TestTrust.h"

namespace {

double Seconds(const FILETIME& t) {
  return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_download URL FILE\n");
    return 2;
  }
  InitMainThread();
  TTestTrust trust;
  if (!trust.Failure().empty()) {
    std::fprintf(stderr, "bench_download: %s\n", trust.Failure().c_str());
    return 1;
  }
  const char* warm = std::getenv("TARVELO_BENCH_WARM");
  if (warm && *warm) {
    TMemoryStream body;
    TMyHttpCli http;
    http.URL = Utf8ToText(warm);
    http.RcvdStream = &body;
    http.Get();
  }
  TMultipartHttpDownloader d;
  d.PartCount = 5;
  d.URL = Utf8ToText(argv[1]);
  d.SetFileStream(std::make_unique<TFileStream>(Utf8ToText(argv[2]), TFileMode::Create));
  int code = -1;
  d.OnRequestDone = [&](TObject*, int c, const std::u16string&) { code = c; };
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (std::getenv("TARVELO_BENCH_LINES")) {
    d.OnDisplay = [&](TObject*, const std::u16string& line) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      std::fprintf(stderr, "%8.3f %s\n",
                   double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart),
                   TextToUtf8(line).c_str());
    };
  }
  d.Start();
  while (code < 0) DispatchMainThread(100);
  QueryPerformanceCounter(&end);
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof(memory);
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  std::printf("code=%d seconds=%.3f peak_kib=%u cpu_seconds=%.3f bytes=%lld\n", code,
              double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart),
              unsigned(memory.PeakWorkingSetSize / 1024), Seconds(kernel) + Seconds(user),
              (long long)d.BytesReceived());
  return code == 200 ? 0 : 1;
}
