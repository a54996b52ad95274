#include "platform/os/Registry.h"

// Linux has no registry: no key can be opened.
bool ReadLocalMachineString(const std::u16string&, const std::u16string&, std::u16string& Value) {
  Value.clear();
  return false;
}
