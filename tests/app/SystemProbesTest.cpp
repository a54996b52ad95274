// The version and bitness decisions on stand-in entry points, for the systems the tests do
// not run on.
#include <gtest/gtest.h>

#include "app/SystemProbes.h"
#include "platform/os/Text.h"

namespace {

// These globals are the fakes' inputs: the probes take plain function pointers, which cannot
// capture a case's values. Each test sets them before calling the probe.
DWORD gMajor, gMinor;
BOOL gCallSucceeds, gWow64;
WORD gArchitecture;

void WINAPI FakeVersionNumbers(DWORD* Major, DWORD* Minor, DWORD* Build) {
  *Major = gMajor;
  *Minor = gMinor;
  *Build = 0xF0004A65;  // the high nibble marks a free build; never part of the text
}

BOOL WINAPI FakeIsWow64(HANDLE, BOOL* Wow64) {
  // On failure the caller's variable stays untouched, so the TRUE in the row "the query fails"
  // never reaches the probe.
  if (gCallSucceeds) *Wow64 = gWow64;
  return gCallSucceeds;
}

void WINAPI FakeNativeInfo(SYSTEM_INFO* Info) { Info->wProcessorArchitecture = gArchitecture; }

TEST(SystemProbes, VersionTextIsMajorDotMinorOrSixOneWithoutTheEntryPoint) {
  EXPECT_EQ(TextToUtf8(OSVersionText(nullptr)), "6.1");
  gMajor = 10, gMinor = 0;
  EXPECT_EQ(TextToUtf8(OSVersionText(FakeVersionNumbers)), "10.0");
  gMajor = 6, gMinor = 3;
  EXPECT_EQ(TextToUtf8(OSVersionText(FakeVersionNumbers)), "6.3");
}

TEST(SystemProbes, SystemBits) {
  struct Case {
    const char* what;
    bool hasIsWow64, hasNativeInfo;
    BOOL succeeds, wow64;
    WORD architecture;
    int32_t bits;
  };
  // 64 is expected only if IsWow64Process exists, succeeds and reports WOW64, and the native
  // architecture is AMD64 or IA64. Every row with 32 breaks at least one of these conditions.
  const Case cases[] = {
      {"no IsWow64Process", false, true, TRUE, TRUE, PROCESSOR_ARCHITECTURE_AMD64, 32},
      {"32-bit Windows", true, true, TRUE, FALSE, PROCESSOR_ARCHITECTURE_INTEL, 32},
      {"the query fails", true, true, FALSE, TRUE, PROCESSOR_ARCHITECTURE_AMD64, 32},
      {"WOW64 on x64", true, true, TRUE, TRUE, PROCESSOR_ARCHITECTURE_AMD64, 64},
      {"WOW64 on Itanium", true, true, TRUE, TRUE, PROCESSOR_ARCHITECTURE_IA64, 64},
      {"WOW64 on Arm64", true, true, TRUE, TRUE, PROCESSOR_ARCHITECTURE_ARM64, 32},
      {"WOW64, no GetNativeSystemInfo", true, false, TRUE, TRUE, PROCESSOR_ARCHITECTURE_AMD64, 32},
  };
  for (const Case& c : cases) {
    gCallSucceeds = c.succeeds;
    gWow64 = c.wow64;
    gArchitecture = c.architecture;
    // A null pointer plays the system that lacks the entry point, so the fake's values for that
    // case go unused.
    EXPECT_EQ(SystemBits(c.hasIsWow64 ? FakeIsWow64 : nullptr,
                         c.hasNativeInfo ? FakeNativeInfo : nullptr),
              c.bits)
        << c.what;
  }
}

}  // namespace
