/*
 * Sends a line to the Windows debugger, through a copy because a view need not be null-terminated.
 */
#include <string>

#include "platform/os/DebugOutput.h"
#include "platform/os/Win.h"

void SystemDebugOutput(std::u16string_view line) {
  const std::u16string z(line);
  OutputDebugStringW(WideZ(z));
}
