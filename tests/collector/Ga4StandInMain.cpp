// ga4-stand-in: the GA4 stand-in as a program, for the scripts that test the collector tool.
//   ga4-stand-in PORT-FILE EVENTS-FILE MEASUREMENT-ID SECRET-FILE
// Listens on a free loopback port, writes it to PORT-FILE, and keeps EVENTS-FILE holding one
// line per event taken ("client_id name label") and a last line "rejected N". Stops on SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/collector/Ga4StandIn.h"

namespace {

volatile sig_atomic_t stop = 0;
void Stop(int) { stop = 1; }

void WriteAtomically(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fputs("usage: ga4-stand-in PORT-FILE EVENTS-FILE MEASUREMENT-ID SECRET-FILE\n", stderr);
    return 2;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  std::string secret;
  std::ifstream(argv[4]) >> secret;
  SocketsStartup();
  TGa4StandIn standIn(argv[3], secret);
  WriteAtomically(argv[1], std::to_string(standIn.Port()) + "\n");
  while (!stop) {
    std::string text;
    for (const TStandInEvent& e : standIn.Events()) {
      std::string label;
      for (const auto& [name, value] : e.Params) {
        if (name == "event_label") label = value;
      }
      text += e.ClientId + " " + e.Name + " " + label + "\n";
    }
    text += "rejected " + std::to_string(standIn.Rejected()) + "\n";
    WriteAtomically(argv[2], text);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
