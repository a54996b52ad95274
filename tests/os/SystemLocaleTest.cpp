// The language and country names on Linux, each suite run under a locale chosen in the
// environment by its CTest registration (tests/os/CMakeLists.txt).
#include <locale.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/os/SystemInfo.h"
#include "platform/os/Text.h"

namespace {

// The program itself never selects a locale, so it must still be in "C" afterwards.
std::string ProcessLocale() {
  const char* name = setlocale(LC_ALL, nullptr);
  return name ? name : "";
}

// LC_ALL=C, C.UTF-8, POSIX, or a locale that cannot be loaded.
TEST(UnknownLocale, BothNamesEmpty) {
  EXPECT_EQ(TextToUtf8(SystemLanguageName()), "");
  EXPECT_EQ(TextToUtf8(SystemCountryName()), "");
  EXPECT_EQ(ProcessLocale(), "C");
}

// de_DE.UTF-8, made at test time and selected through LC_ALL or LANG.
TEST(GermanLocale, EnglishNames) {
  EXPECT_EQ(TextToUtf8(SystemLanguageName()), "German");
  EXPECT_EQ(TextToUtf8(SystemCountryName()), "Germany");
  EXPECT_EQ(ProcessLocale(), "C");
}

}  // namespace
