/*
 * Takes the tick count straight from the system's own 32-bit counter.
 */
#include "platform/os/Tick.h"
#include "platform/os/Win.h"

uint32_t TickCount32() { return GetTickCount(); }
