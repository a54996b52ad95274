/*
 * Checks an in-memory byte stream whose single position is shared by reading, writing, seeking and
 * resizing. The position stays between 0 and the size: seeks beyond either end are clamped, and
 * shrinking pulls it back. A write ends the data where it stops, so bytes after that point are
 * lost even if the write was in the middle.
 */
#include "net/transport/AnsiStringStream.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(AnsiStringStream, CasesOnAbcdef) {
  struct Case {
    const char* name;
    std::function<int64_t(TAnsiStringStream&)> act;
    int64_t result;
    std::string data;
    int64_t position;
  } cases[] = {
      {"write inside cuts the rest",
       [](TAnsiStringStream& s) {
         // From position 1, "a" stays, "xyz" follows and "ef" is dropped along with "bcd", leaving
         // the position at 1 + 3 = 4.
         s.Seek(1, soBeginning);
         return s.Write("xyz", 3);
       },
       3, "axyz", 4},
      {"seek back from the end", [](TAnsiStringStream& s) { return s.Seek(-2, soEnd); }, 4,
       "abcdef", 4},
      {"seek past the end clamps", [](TAnsiStringStream& s) { return s.Seek(10, soBeginning); }, 6,
       "abcdef", 6},
      {"seek before the start clamps", [](TAnsiStringStream& s) { return s.Seek(-3, soBeginning); },
       0, "abcdef", 0},
      {"seek back past the start from the end clamps",
       [](TAnsiStringStream& s) { return s.Seek(-9, soEnd); }, 0, "abcdef", 0},
      {"seek past the end from the end clamps",
       [](TAnsiStringStream& s) { return s.Seek(2, soEnd); }, 6, "abcdef", 6},
      {"seek from the current position",
       [](TAnsiStringStream& s) {
         s.Seek(2, soBeginning);
         return s.Seek(3, soCurrent);
       },
       5, "abcdef", 5},
      {"shrinking pulls the position in",
       [](TAnsiStringStream& s) {
         s.Seek(6, soBeginning);
         s.SetSize(2);
         return s.Position();
       },
       2, "ab", 2},
      {"growing keeps the bytes and the position",
       [](TAnsiStringStream& s) {
         s.Seek(3, soBeginning);
         // The two added bytes are zero. The expected string needs its explicit length of 8, as a
         // plain literal would end at the first of them.
         s.SetSize(8);
         return s.Size();
       },
       8, std::string("abcdef\0\0", 8), 3},
      {"write appends at the end",
       [](TAnsiStringStream& s) {
         s.Seek(0, soEnd);
         return s.Write("gh", 2);
       },
       2, "abcdefgh", 8},
      {"empty write truncates at the position",
       [](TAnsiStringStream& s) {
         s.Seek(2, soBeginning);
         // Even a count of 0 cuts the data at position 2, so an empty write is not a no-op.
         return s.Write("", 0);
       },
       0, "ab", 2},
      {"huge offsets clamp", [](TAnsiStringStream& s) { return s.Seek(INT64_MAX, soCurrent); }, 6,
       "abcdef", 6},
  };
  for (const auto& c : cases) {
    TAnsiStringStream s("abcdef");
    // The action has to run first, because the data and position checked next are what it leaves
    // behind.
    EXPECT_EQ(c.act(s), c.result) << c.name;
    EXPECT_EQ(s.DataString(), c.data) << c.name;
    EXPECT_EQ(s.Position(), c.position) << c.name;
  }
}

TEST(AnsiStringStream, ReadsToTheEnd) {
  TAnsiStringStream s("abcdef");
  s.Seek(4, soBeginning);
  char buf[10] = {};
  // Ten bytes are asked for but only two remain after position 4, so the count is short; the next
  // read gives 0.
  EXPECT_EQ(s.Read(buf, 10), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(s.Read(buf, 10), 0);
  EXPECT_EQ(s.Position(), 6);
  s.Seek(0, soBeginning);
  // A negative count reads nothing and leaves the position alone.
  EXPECT_EQ(s.Read(buf, -1), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(AnsiStringStream, StartsAtZeroAndGrowsFromEmpty) {
  TAnsiStringStream s;
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 0);
  s.Write("name=value", 10);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 10);
  // Text given to the constructor leaves the position at 0, whereas writing it moves the position
  // to the end.
  EXPECT_EQ(TAnsiStringStream("xyz").Position(), 0);
}

}  // namespace
