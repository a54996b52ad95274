/*
 * Checks the rounding of tick differences to seconds, and that the live counter advances in
 * milliseconds.
 */
#include "platform/os/Tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Exact halves go to the even second: 2500 ms gives 2, but 3500 ms gives 4.
TEST(Tick, WholeSecondsRoundsHalfToEven) {
  struct Case {
    uint32_t start, end, seconds;
  } cases[] = {
      {0, 0, 0},
      {0, 499, 0},
      {0, 500, 0},
      {0, 501, 1},
      {0, 1500, 2},
      {0, 2500, 2},
      {0, 3500, 4},
      {1000, 4499, 3},
      {7, 7 + 999, 1},
      {0, 4294967295u, 4294967},
      {0xFFFFFF00u, 0x2ECu, 1},  // wrapped: 1004 ms
      {5000, 4000, 4294966},     // end before start: the unsigned difference
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WholeSeconds(c.start, c.end), c.seconds) << c.start << " .. " << c.end;
  }
}

TEST(Tick, CountsMilliseconds) {
  const uint32_t before = TickCount32();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Unsigned subtraction stays right even if the counter wraps during the sleep.
  const uint32_t elapsed = TickCount32() - before;
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 60000u);
}

}  // namespace
