#pragma once
// The tool behind both entry points: the arguments without the program name, already text.
// Returns the exit code: 0 once the hits are sent, 2 for a rejected argument.
#include <string>
#include <vector>

int RunTarveloTrack(const std::vector<std::u16string>& args);
