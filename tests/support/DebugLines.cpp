#include "tests/support/DebugLines.h"

#include <mutex>

namespace {

// Never destroyed: a detached thread (an analytics upload) may still write a line while the
// process runs its exit destructors.
std::mutex& gLock = *new std::mutex;
std::vector<std::u16string>& gLines = *new std::vector<std::u16string>;

void Capture(std::u16string_view line) {
  std::lock_guard<std::mutex> lock(gLock);
  gLines.emplace_back(line);
}

}  // namespace

TDebugLines::TDebugLines() {
  {
    std::lock_guard<std::mutex> lock(gLock);
    gLines.clear();
  }
  FPrevious = SetDebugOutputHook(Capture);
}

TDebugLines::~TDebugLines() { SetDebugOutputHook(FPrevious); }

std::vector<std::u16string> TDebugLines::Lines() const {
  std::lock_guard<std::mutex> lock(gLock);
  return gLines;
}

int TDebugLines::Count(std::u16string_view prefix) const {
  std::lock_guard<std::mutex> lock(gLock);
  int n = 0;
  for (const std::u16string& line : gLines) n += line.rfind(prefix, 0) == 0;
  return n;
}
