/*
 * Rounds the unsigned tick difference to seconds in integer arithmetic, with no floating point.
 */
#include "platform/os/Tick.h"

uint32_t WholeSeconds(uint32_t startTick, uint32_t endTick) {
  const uint32_t span = endTick - startTick;
  uint32_t seconds = span / 1000;
  const uint32_t rest = span % 1000;
  if (rest > 500 || (rest == 500 && seconds % 2 == 1)) ++seconds;
  return seconds;
}
