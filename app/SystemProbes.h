#pragma once
// What the program reports about the Windows it runs on. The entry points are looked up at
// run time, because older systems lack them; the decisions take them as arguments, so that a
// test can hand in stand-ins for systems it does not run on.
#include <cstdint>
#include <string>

#include "platform/os/Win.h"

using TRtlGetNtVersionNumbers = void(WINAPI*)(DWORD* Major, DWORD* Minor, DWORD* Build);
using TIsWow64Process = BOOL(WINAPI*)(HANDLE Process, BOOL* Wow64);
using TGetNativeSystemInfo = void(WINAPI*)(SYSTEM_INFO* Info);

// "major.minor" as the entry point reports them; "6.1" without it.
std::u16string OSVersionText(TRtlGetNtVersionNumbers GetVersionNumbers);

// 64 when this process runs under WOW64 on an x64 or Itanium system, else 32 (also when an
// entry point is missing, or the WOW64 query fails).
int32_t SystemBits(TIsWow64Process IsWow64, TGetNativeSystemInfo GetNativeInfo);
