#pragma once
#include <cstdint>

// Milliseconds since an arbitrary start, in 32 bits: it wraps after about 49.7 days.
uint32_t TickCount32();

// Whole seconds between two tick counts: the unsigned 32-bit difference (so a counter that
// wrapped in between still gives the true span), divided by 1000 and rounded to the nearest
// whole number, an exact half going to the even neighbour (2500 ms gives 2, 3500 ms gives 4).
uint32_t WholeSeconds(uint32_t startTick, uint32_t endTick);
