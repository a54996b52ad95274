#pragma once
// The tool behind the entry point: the arguments without the program name, already text.
// Returns the exit code: 0 on success, 1 when a picture cannot be read or written, 2 for bad
// arguments.
#include <string>
#include <vector>

int RunTarveloImage(const std::vector<std::u16string>& args);
