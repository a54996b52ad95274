// Wine's default locale is English: both names are there and plain ASCII.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/SystemInfo.h"
#include "platform/os/Text.h"

namespace {

bool PrintableAscii(const std::u16string& text) {
  for (const char16_t c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

TEST(SystemNames, LanguageAndCountryArePlainText) {
  const std::u16string language = SystemLanguageName();
  const std::u16string country = SystemCountryName();
  EXPECT_FALSE(language.empty());
  EXPECT_FALSE(country.empty());
  EXPECT_TRUE(PrintableAscii(language)) << TextToUtf8(language);
  EXPECT_TRUE(PrintableAscii(country)) << TextToUtf8(country);
}

}  // namespace
