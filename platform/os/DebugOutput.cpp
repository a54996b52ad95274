/*
 * Passes each line to the hook, if one is set, then to the system channel.
 */
#include "platform/os/DebugOutput.h"

#include <atomic>

namespace {
std::atomic<DebugOutputHook> gHook{nullptr};
}

void DebugOutput(std::u16string_view line) {
  // Loaded once, so the pointer tested is the pointer called.
  if (DebugOutputHook hook = gHook.load()) hook(line);
  SystemDebugOutput(line);
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) { return gHook.exchange(hook); }
