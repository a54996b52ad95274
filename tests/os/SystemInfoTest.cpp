/*
 * Checks the parsing of release strings on fixed cases, and that the running system reports a
 * version at all. A release needs digits, a dot and digits from its first character on; what
 * follows the second number is ignored.
 */
#include "platform/os/SystemInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SystemInfo, ReleaseVersionParse) {
  struct Case {
    const char* release;
    bool ok;
    uint32_t major, minor;
  } cases[] = {
      {"6.1.0-18-amd64", true, 6, 1},
      {"5.10", true, 5, 10},
      {"4.19.0", true, 4, 19},
      {"6.8.0-rc3", true, 6, 8},
      {"10.0abc", true, 10, 0},
      {"0.0", true, 0, 0},
      {"4294967295.4294967295", true, 4294967295u, 4294967295u},
      {"4294967296.1", false, 0, 0},
      {"1.4294967296", false, 0, 0},
      {"abc", false, 0, 0},
      {"", false, 0, 0},
      {"6", false, 0, 0},
      {"6.", false, 0, 0},
      {"6-1", false, 0, 0},
      {".5", false, 0, 0},
      {"6.x", false, 0, 0},
      {" 6.1", false, 0, 0},
      {"-6.1", false, 0, 0},
  };
  for (const auto& c : cases) {
    // 777 is no expected result, so a number written by a failed parse is noticed. 4294967295
    // still fits a uint32_t, and one more must fail, not wrap to 0.
    uint32_t major = 777, minor = 777;
    EXPECT_EQ(ParseReleaseVersion(c.release, major, minor), c.ok) << '"' << c.release << '"';
    // A failed parse leaves the numbers as they were.
    EXPECT_EQ(major, c.ok ? c.major : 777u) << '"' << c.release << '"';
    EXPECT_EQ(minor, c.ok ? c.minor : 777u) << '"' << c.release << '"';
  }
}

TEST(SystemInfo, OSVersionIsKnown) {
  uint32_t major = 0, minor = 0;
  ASSERT_TRUE(GetOSVersion(major, minor));
  // The real version differs between machines, so only a nonzero major number can be asked for.
  EXPECT_GT(major, 0u);
}

}  // namespace
