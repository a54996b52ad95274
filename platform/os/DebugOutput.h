#pragma once
// Diagnostic lines go to the debugger output only (OutputDebugStringW on Windows; Linux has
// no such channel). A process-wide hook sees every line as well, so tests and tools can
// capture them on both systems.
#include <string_view>

void DebugOutput(std::u16string_view line);

// Called on the writing thread, possibly on many threads at once.
using DebugOutputHook = void (*)(std::u16string_view line);

// Installs the hook (nullptr removes it) and returns the one it replaces.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

// The system's own channel; DebugOutput calls it after the hook.
void SystemDebugOutput(std::u16string_view line);
