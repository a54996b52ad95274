#include "app/SystemProbes.h"

#include "platform/os/Text.h"

std::u16string OSVersionText(TRtlGetNtVersionNumbers GetVersionNumbers) {
  DWORD major = 6, minor = 1, build = 0;
  if (GetVersionNumbers) GetVersionNumbers(&major, &minor, &build);
  // As "%d": the values are read as signed.
  return IntToText(int32_t(major)) + u"." + IntToText(int32_t(minor));
}

int32_t SystemBits(TIsWow64Process IsWow64, TGetNativeSystemInfo GetNativeInfo) {
  if (!IsWow64) return 32;
  BOOL wow64 = FALSE;
  if (!IsWow64(GetCurrentProcess(), &wow64) || !wow64 || !GetNativeInfo) return 32;
  SYSTEM_INFO info = {};
  GetNativeInfo(&info);
  const WORD arch = info.wProcessorArchitecture;
  return arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_IA64 ? 64 : 32;
}
