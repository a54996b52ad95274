#pragma once
// The tool behind both entry points: the arguments without the program name, already text.
// Bodies go to standard output, which the entry has put in binary mode. Returns the exit
// code: 0 when every request returned true, 1 otherwise, 2 for bad arguments.
#include <string>
#include <vector>

int RunTarveloHttp(const std::vector<std::u16string>& args);
