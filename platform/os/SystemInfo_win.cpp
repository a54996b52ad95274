#include <cwchar>

#include "platform/os/SystemInfo.h"
#include "platform/os/Win.h"

// The size the product passes: the structure with its 128-character service-pack text.
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW is 276 bytes");

bool GetOSVersion(uint32_t& major, uint32_t& minor) {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // GetVersionExW is marked deprecated, but its answer is the one the product reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL ok = GetVersionExW(&info);
#pragma GCC diagnostic pop
  if (!ok) return false;
  major = info.dwMajorVersion;
  minor = info.dwMinorVersion;
  return true;
}

namespace {

std::u16string LocaleText(LCTYPE type) {
  wchar_t buffer[260] = {};
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, type, buffer, 260) == 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), wcsnlen(buffer, 260));
}

}  // namespace

std::u16string SystemLanguageName() { return LocaleText(LOCALE_SENGLANGUAGE); }

std::u16string SystemCountryName() { return LocaleText(LOCALE_SENGCOUNTRY); }
