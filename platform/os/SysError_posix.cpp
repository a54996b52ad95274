#include <string.h>

#include "platform/os/Exception.h"

std::u16string SysErrorMessage(uint32_t code) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return Utf8ToText(text);
}
