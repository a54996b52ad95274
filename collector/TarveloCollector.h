#pragma once
// The tool behind both entry points: the arguments without the program name, already text,
// and a call that returns once the user asks the tool to stop (each entry point has its own
// way to hear that). Returns the exit code: 0 after a stop, 1 when the collector cannot start,
// 2 for bad arguments.
#include <functional>
#include <string>
#include <vector>

int RunTarveloCollector(const std::vector<std::u16string>& args,
                        const std::function<void()>& waitForStop);
