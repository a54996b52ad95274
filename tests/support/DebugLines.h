#pragma once
// Collects the debugger lines written (on any thread) while it lives.
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/DebugOutput.h"

class TDebugLines {
 public:
  TDebugLines();
  ~TDebugLines();
  TDebugLines(const TDebugLines&) = delete;
  TDebugLines& operator=(const TDebugLines&) = delete;

  std::vector<std::u16string> Lines() const;
  // How many lines begin with the prefix.
  int Count(std::u16string_view prefix) const;

 private:
  DebugOutputHook FPrevious;
};
