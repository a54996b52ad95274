// Linux entry: arguments are UTF-8 bytes.
#include <string>
#include <vector>

#include "platform/os/Text.h"
#include "tools/tarvelo-track/TarveloTrack.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8ToText(argv[i]));
  return RunTarveloTrack(args);
}
