#pragma once
// Timing helpers shared by the benchmarks.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>

// Seconds that a shell command took; 0 when it failed.
inline double TimeCommand(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shortest of `runs` timings; 0 as soon as one fails.
inline double Best(int runs, const std::function<double()>& once) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const double s = once();
    if (s <= 0) return 0;
    if (best == 0 || s < best) best = s;
  }
  return best;
}
