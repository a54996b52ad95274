#include "platform/os/DebugOutput.h"

// No debugger channel here: the lines reach the hook only.
void SystemDebugOutput(std::u16string_view) {}
