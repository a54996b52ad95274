// Linux entry: arguments are UTF-8 bytes; SIGINT and SIGTERM ask the tool to stop.
#include <signal.h>

#include <string>
#include <vector>

#include "collector/TarveloCollector.h"
#include "platform/os/Text.h"

namespace {

void Ignore(int) {}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8ToText(argv[i]));

  // The signals are blocked in every thread and taken by sigwait. A handler of our own goes
  // in first: a shell starts background jobs with SIGINT ignored, and an ignored signal is
  // dropped before sigwait could see it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  struct sigaction action {};
  action.sa_handler = Ignore;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  return RunTarveloCollector(args, [&] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
  });
}
