#include <langinfo.h>
#include <locale.h>
#include <sys/utsname.h>

#include "platform/os/SystemInfo.h"
#include "platform/os/Text.h"

bool GetOSVersion(uint32_t& major, uint32_t& minor) {
  utsname name;
  if (uname(&name) != 0) return false;
  return ParseReleaseVersion(name.release, major, minor);
}

namespace {

// A locale object of its own, so that the process's locale (and other threads) stay as they
// are. A locale that cannot be loaded gives an empty name.
std::u16string IdentificationName(nl_item item) {
  const locale_t locale = newlocale(LC_ALL_MASK, "", locale_t(0));
  if (locale == locale_t(0)) return {};
  std::string name;
  // The C and POSIX locales (C.UTF-8 too) name no language; their territory is the
  // pseudo-name "ISO" or empty. Neither says anything about the user.
  const char* language = nl_langinfo_l(_NL_IDENTIFICATION_LANGUAGE, locale);
  if (language && *language) {
    const char* text = nl_langinfo_l(item, locale);
    if (text) name = text;
  }
  freelocale(locale);
  return Utf8ToText(name);
}

}  // namespace

std::u16string SystemLanguageName() { return IdentificationName(_NL_IDENTIFICATION_LANGUAGE); }

std::u16string SystemCountryName() { return IdentificationName(_NL_IDENTIFICATION_TERRITORY); }
