/*
 * Reduces the monotonic clock to milliseconds and keeps the low 32 bits.
 */
#include <time.h>

#include "platform/os/Tick.h"

uint32_t TickCount32() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}
