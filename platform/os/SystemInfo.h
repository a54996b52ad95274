#pragma once
// What the program reports about the system it runs on.
#include <cstdint>
#include <string>
#include <string_view>

// The operating system's major and minor version; false when the query fails (major and
// minor are then left as they were). On Windows this is what GetVersionExW tells a program
// without a compatibility manifest; on Linux the kernel release.
bool GetOSVersion(uint32_t& major, uint32_t& minor);

// English names of the system default language and country; empty when unknown. On Linux
// they come from the locale that the environment selects (LC_ALL, LC_IDENTIFICATION, LANG),
// without touching the process's own locale; the C and POSIX locales count as unknown.
std::u16string SystemLanguageName();
std::u16string SystemCountryName();

// The leading "major.minor" of a release text such as "6.1.0-18-amd64"; false when the text
// does not start with two dot-separated decimal numbers that fit 32 bits.
constexpr bool ParseReleaseVersion(std::string_view release, uint32_t& major, uint32_t& minor) {
  size_t pos = 0;
  const auto number = [&release, &pos](uint32_t& value) {
    const size_t start = pos;
    uint64_t n = 0;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
      n = n * 10 + uint64_t(release[pos] - '0');
      if (n > UINT32_MAX) return false;
      ++pos;
    }
    value = uint32_t(n);
    return pos > start;
  };
  uint32_t a = 0, b = 0;
  if (!number(a)) return false;
  if (pos >= release.size() || release[pos] != '.') return false;
  ++pos;
  if (!number(b)) return false;
  major = a;
  minor = b;
  return true;
}
