// Windows entry: wide arguments, and a standard output that passes body bytes unchanged.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/tarvelo-http/TarveloHttp.h"

static_assert(sizeof(wchar_t) == 2, "wide arguments are UTF-16 on Windows");

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return RunTarveloHttp(args);
}
