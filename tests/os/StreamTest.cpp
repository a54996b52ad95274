/*
 * Checks the two TStream classes, one in memory and one on a file, for position, size and content
 * after each step. The memory tests also push positions and sizes past what a block can hold. The
 * file tests share a fixture that gives each test its own file name and removes the file before
 * and after, and they check which opens may coexist.
 */
#include "platform/os/FileStream.h"
#include "platform/os/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// Moves the stream's position: it rewinds, reads everything in one call and cuts the result to the
// count Read returned, so a short read shows up as a shorter string.
std::string ReadAll(TStream& s) {
  std::string out(size_t(s.Size()), '\0');
  s.SetPosition(0);
  out.resize(size_t(s.Read(out.data(), int32_t(out.size()))));
  return out;
}

TEST(MemoryStream, ReadWriteSeek) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("abcdef", 6), 6);
  EXPECT_EQ(m.Position(), 6);
  EXPECT_EQ(m.Seek(-2, soEnd), 4);
  EXPECT_EQ(m.Seek(-1, soCurrent), 3);
  char buf[8] = {};
  // Asks for 8 bytes at position 3 of 6 and gets the 3 that are left; the next read, at the end,
  // gives 0.
  EXPECT_EQ(m.Read(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "def");
  EXPECT_EQ(m.Read(buf, 8), 0);
  // A seek to before the start stops at 0.
  EXPECT_EQ(m.Seek(-5, soBeginning), 0);
  // Writing inside keeps what follows; writing past the end fills the gap.
  EXPECT_EQ(m.Write("XY", 2), 2);
  // Position 8 lies two bytes past the end at 6, so the write makes the size 9 and bytes 6 and 7
  // become zero.
  m.SetPosition(8);
  EXPECT_EQ(m.Write("Z", 1), 1);
  EXPECT_EQ(m.Bytes(), std::string("XYcdef\0\0Z", 9));
  m.SetPosition(3);
  EXPECT_EQ(m.Size(), 9);
  EXPECT_EQ(m.Position(), 3);
  // Shrinking below the position, here 3, pulls it back to the new end.
  m.SetSize(2);
  EXPECT_EQ(m.Position(), 2);
  EXPECT_EQ(m.Bytes(), "XY");
  EXPECT_EQ(m.Write("q", -1), 0);
}

// An end or size beyond the 2^31 - 1 bytes a block holds raises and changes nothing, also
// near 2^32, where a 32-bit size_t used to wrap it to a small number and the write landed
// before the block or at its start.
TEST(MemoryStream, SizesBeyondTheBlockRaiseAndChangeNothing) {
  constexpr int64_t kWrap = int64_t(1) << 32;
  const struct {
    int64_t position;
    int32_t count;
  } writes[] = {
      {INT32_MAX, 1}, {INT32_MAX - 1, 2}, {kWrap - 1, 2},
      {kWrap, 1},     {kWrap + 1, 4},     {INT64_MAX / 2, 4},
  };
  for (const auto& w : writes) {
    TMemoryStream m;
    m.Write("abc", 3);
    // Setting a position far past the end is allowed; only the write there raises. For kWrap - 1
    // and 2 bytes the end is 2^32 + 1, which cut to 32 bits would be 1.
    m.SetPosition(w.position);
    EXPECT_THROW(m.Write("wxyz", w.count), std::length_error) << w.position << "+" << w.count;
    EXPECT_EQ(m.Bytes(), "abc") << w.position;
    EXPECT_EQ(m.Position(), w.position);
  }
  // Cut to 32 bits, kWrap + 3 would be 3, the present size, and would pass for a resize that
  // changes nothing.
  for (const int64_t size : {int64_t(INT32_MAX) + 1, kWrap, kWrap + 1, kWrap + 3, INT64_MAX}) {
    TMemoryStream m;
    m.Write("abc", 3);
    m.SetPosition(1);
    EXPECT_THROW(m.SetSize(size), std::length_error) << size;
    EXPECT_EQ(m.Bytes(), "abc") << size;
    EXPECT_EQ(m.Position(), 1);
  }
  // Seeks from the current position pile up no further than 64 bits can add to.
  TMemoryStream m;
  // Three such steps would add up to more than an int64_t holds; the position stops at INT64_MAX /
  // 2.
  for (int i = 0; i < 3; ++i) m.Seek(INT64_MAX / 2, soCurrent);
  EXPECT_EQ(m.Position(), INT64_MAX / 2);
  EXPECT_EQ(m.Seek(-INT64_MAX, soCurrent), 0);
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("tarvelo-") + info->name() + "-\u00e9.bin");
    // A run that was broken off may have left the file, and the missing-file test needs it gone.
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::u16string Name() const { return path_.u16string(); }
  std::filesystem::path path_;
};

TEST_F(FileStreamTest, WriteSeekReadResize) {
  {
    // The inner scope closes this stream first, because a created file cannot be opened again
    // while its stream lives.
    TFileStream f(Name(), TFileMode::Create);
    EXPECT_EQ(f.Write("hello world", 11), 11);
    EXPECT_EQ(f.Seek(6, soBeginning), 6);
    EXPECT_EQ(f.Write("W", 1), 1);
    EXPECT_EQ(f.Seek(-5, soEnd), 6);
    EXPECT_EQ(ReadAll(f), "hello World");
    f.SetPosition(9);
    f.SetSize(5);
    EXPECT_EQ(f.Position(), 5);
    EXPECT_EQ(f.Size(), 5);
  }
  TFileStream r(Name(), TFileMode::OpenRead);
  EXPECT_EQ(ReadAll(r), "hello");
  // Writing to a stream opened for reading reports 0 bytes and does not throw.
  EXPECT_EQ(r.Write("x", 1), 0);
}

TEST_F(FileStreamTest, CreateTruncates) {
  { TFileStream(Name(), TFileMode::Create).Write("0123456789", 10); }
  TFileStream f(Name(), TFileMode::Create);
  EXPECT_EQ(f.Size(), 0);
}

TEST_F(FileStreamTest, CreatedFileIsExclusive) {
  TFileStream f(Name(), TFileMode::Create);
  EXPECT_THROW(TFileStream(Name(), TFileMode::Create), EFCreateError);
  EXPECT_THROW(TFileStream(Name(), TFileMode::OpenRead), EFOpenError);
}

TEST_F(FileStreamTest, ReadersShareButExcludeWriters) {
  { TFileStream(Name(), TFileMode::Create).Write("x", 1); }
  TFileStream a(Name(), TFileMode::OpenRead);
  TFileStream b(Name(), TFileMode::OpenRead);
  EXPECT_EQ(ReadAll(b), "x");
  EXPECT_THROW(TFileStream(Name(), TFileMode::Create), EFCreateError);
}

TEST_F(FileStreamTest, MissingFileNamesItselfInTheError) {
  try {
    TFileStream f(Name(), TFileMode::OpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message.find(Name()), std::u16string::npos) << e.what();
    // The message must be over 20 code units longer than the name, so the name alone does not
    // pass.
    EXPECT_GT(e.Message.size(), Name().size() + 20) << "no reason given: " << e.what();
  }
}

}  // namespace
