#include "platform/os/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/os/Text.h"

namespace {

TEST(Guid, RegistryFormOfKnownValues) {
  struct Case {
    TGuid guid;
    std::u16string text;
  } cases[] = {
      {{}, u"{00000000-0000-0000-0000-000000000000}"},
      // Field order, no byte swapping, upper case, and the zeros that pad small fields.
      {{0x0123ABCD, 0x04EF, 0xA05B, {0xC6, 0x07, 0x08, 0xD9, 0x0A, 0xFB, 0x00, 0x1E}},
       u"{0123ABCD-04EF-A05B-C607-08D90AFB001E}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToUtf8(GuidToString(c.guid)), TextToUtf8(c.text));
  }
}

// The shape of the registry form: braces, dashes after 8, 4, 4 and 4 digits, upper-case hex.
bool IsRegistryForm(const std::u16string& text) {
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const char16_t c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

TEST(Guid, CreatedOnesAreNewRandomVersion4) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 100; ++i) {
    TGuid guid;
    ASSERT_TRUE(CreateGuid(guid));
    const std::u16string text = GuidToString(guid);
    EXPECT_TRUE(IsRegistryForm(text)) << TextToUtf8(text);
    EXPECT_TRUE(seen.insert(text).second) << "repeated: " << TextToUtf8(text);
    // RFC 4122: version 4 in the top bits of D3, variant 10 in the top bits of D4[0].
    EXPECT_EQ(guid.D3 >> 12, 4) << TextToUtf8(text);
    EXPECT_EQ(guid.D4[0] & 0xC0, 0x80) << TextToUtf8(text);
  }
  EXPECT_EQ(seen.count(u"{00000000-0000-0000-0000-000000000000}"), 0u);
}

}  // namespace
