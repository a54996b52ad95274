// Windows entry: wide arguments, so that any file name arrives whole.
#include <string>
#include <vector>

#include "tools/tarvelo-image/TarveloImage.h"

static_assert(sizeof(wchar_t) == 2, "wide arguments are UTF-16 on Windows");

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return RunTarveloImage(args);
}
