// SHA-256 against the FIPS 180-2 examples, fed whole and in pieces that cross block edges.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/Sha256.h"
#include "platform/os/Text.h"
#include "tests/os/TestFolder.h"

namespace {

std::string Hex(const std::u16string& text) { return TextToUtf8(text); }

const struct {
  std::string message;
  std::string digest;
} kVectors[] = {
    {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
};

TEST(Sha256, FipsExamples) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Hex(Sha256Hex(v.message)), v.digest) << v.message.size() << " bytes";
  }
}

// The same digests whatever the pieces: 1, 3, 55, 63, 64, 65 and 1000 bytes at a time put the
// buffered tail at every kind of offset against the 64-byte blocks and the padding.
TEST(Sha256, Streaming) {
  for (const auto& v : kVectors) {
    for (const size_t piece :
         {size_t(1), size_t(3), size_t(55), size_t(63), size_t(64), size_t(65), size_t(1000)}) {
      if (v.message.size() > 100000 && piece < 55) continue;  // a million calls say no more
      TSha256 sha;
      for (size_t at = 0; at < v.message.size(); at += piece) {
        sha.Update(v.message.substr(at, piece));
      }
      std::u16string hex;
      for (const char c : sha.Final()) {
        hex += char16_t(HexDigit(uint8_t(c) >> 4));
        hex += char16_t(HexDigit(uint8_t(c)));
      }
      EXPECT_EQ(Hex(hex), v.digest) << v.message.size() << " bytes in pieces of " << piece;
    }
  }
}

// Lengths around the padding edge: 55 bytes still fit the length into one block, 56 need two.
TEST(Sha256, PaddingEdges) {
  EXPECT_EQ(Hex(Sha256Hex(std::string(55, 'a'))),
            "9F4390F8D30C2DD92EC9F095B65E2B9AE9B0A925A5258E241C9F1E910F734318");
  EXPECT_EQ(Hex(Sha256Hex(std::string(56, 'a'))),
            "B35439A4AC6F0948B6D6F9E3C6AF0F5F590CE20F1BDE7090EF7970686EC6738A");
  EXPECT_EQ(Hex(Sha256Hex(std::string(64, 'a'))),
            "FFE054FE7AE0CB6DC65C3AF9B61D5209F439851DB43D0BA5997337DF154668EB");
}

TEST(Sha256, Files) {
  TTestFolder folder;
  const std::string bytes(200000, 'a');
  WriteWholeFile(folder / u"a.bin", bytes);
  std::u16string hex;
  ASSERT_TRUE(FileSha256Hex(folder / u"a.bin", hex));
  EXPECT_EQ(hex, Sha256Hex(bytes));
  EXPECT_FALSE(FileSha256Hex(folder / u"missing.bin", hex));
}

}  // namespace
