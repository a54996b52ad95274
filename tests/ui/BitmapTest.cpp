// The DIB section bitmap: its BMP files, its canvas and its copies.
#include "platform/ui/Bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Low byte first, as BMP files store numbers: 0x1234 becomes 34 12. The shift binds tighter than
// the mask, so no brackets are needed.
void Put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8 & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i) & 0xFF);
}

// A BMP file put together by hand: the header of HeaderSize bytes (12 is not written by us,
// so only 40 and up), then Extra (bit masks or colour table), then Pixels as stored.
std::string BmpFile(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                    const std::string& extra, const std::string& pixels, uint32_t headerSize = 40,
                    uint32_t colorsUsed = 0) {
  std::string info;
  Put32(info, headerSize);
  // A negative height goes in as its two's complement bits, -2 as 0xFFFFFFFE, which is how a
  // top-down file is marked.
  Put32(info, uint32_t(width));
  Put32(info, uint32_t(height));
  Put16(info, 1);
  Put16(info, bits);
  Put32(info, compression);
  Put32(info, uint32_t(pixels.size()));
  Put32(info, 2835);
  Put32(info, 2835);
  Put32(info, colorsUsed);
  Put32(info, 0);
  // The fields above always fill 40 bytes. A larger header is padded with zeros, and a smaller
  // one, as the core header case asks for, is cut off.
  info.resize(headerSize, '\0');
  std::string file = "BM";
  // Pixels begin after the 14-byte file header, the info header and the extra part. For one 24-bit
  // pixel that is 14 + 40 + 0 = 54, and its padded row of 4 bytes makes a file of 58.
  const uint32_t offset = 14 + headerSize + uint32_t(extra.size());
  Put32(file, offset + uint32_t(pixels.size()));
  Put32(file, 0);
  Put32(file, offset);
  return file + info + extra + pixels;
}

TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream s;
  s.Write(bytes.data(), int32_t(bytes.size()));
  // Writing leaves the position at the end, where a load would find nothing to read.
  s.SetPosition(0);
  return s;
}

// The three bytes of pixel (x, y) of a 24-bit bitmap, as B, G, R.
std::string Pixel24(TBitmap& b, int x, int y) {
  return std::string(reinterpret_cast<const char*>(b.ScanLine(y)) + 3 * x, 3);
}

TEST(Bitmap, StartsEmptyAndGetsPixelsOnceBothSidesArePositive) {
  TBitmap b;
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Handle(), nullptr);
  b.SetWidth(5);
  EXPECT_TRUE(b.Empty());
  b.SetHeight(3);
  EXPECT_FALSE(b.Empty());
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 3);
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_EQ(b.ScanLineSize(), 16);               // 15 bytes, padded to whole 32-bit words
  EXPECT_EQ(b.ScanLine(2) - b.ScanLine(0), 32);  // top row first
  // Rows run from 0 to Height - 1, so row 3 of 3 is already outside.
  EXPECT_THROW(b.ScanLine(3), EInvalidGraphicOperation);
  b.SetSize(0, 3);
  EXPECT_TRUE(b.Empty());
}

TEST(Bitmap, RefusesSizesBeyondTheLimitAndStaysEmpty) {
  TBitmap b;
  // At 24 bits this would take 300,000 bytes a row and 30 GB in all, far beyond 32-bit arithmetic.
  // The refusal must also leave the old size of 0 in place.
  EXPECT_THROW(b.SetSize(100000, 100000), EInvalidGraphic);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Width(), 0);
}

TEST(Bitmap, BmpFilesRoundTripInEveryFormat) {
  struct Case {
    TPixelFormat format;
    int bits;
  } cases[] = {{pf1bit, 1},   {pf4bit, 4},   {pf8bit, 8},  {pf15bit, 16},
               {pf16bit, 16}, {pf24bit, 24}, {pf32bit, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    TBitmap b;
    b.SetPixelFormat(c.format);
    b.SetSize(5, 3);  // an odd width, so that rows carry padding
    for (int y = 0; y < 3; ++y) {
      // Fills the padding too, with values that differ from row to row, so swapped or shifted rows
      // show up. Byte 2 of row 1, for instance, is 31 + 14 + 1 = 46.
      for (int i = 0; i < b.ScanLineSize(); ++i) b.ScanLine(y)[i] = uint8_t(y * 31 + i * 7 + 1);
    }
    TMemoryStream file;
    b.SaveToStream(file);
    file.SetPosition(0);
    TBitmap back;
    back.LoadFromStream(file);
    // Loading must use up exactly what saving wrote, neither stopping short nor running past it.
    EXPECT_EQ(file.Position(), file.Size());
    EXPECT_EQ(back.PixelFormat(), c.format);
    ASSERT_EQ(back.Width(), 5);
    ASSERT_EQ(back.Height(), 3);
    for (int y = 0; y < 3; ++y) {
      // Compares whole rows with their padding, not just the five visible pixels.
      EXPECT_EQ(std::memcmp(back.ScanLine(y), b.ScanLine(y), b.ScanLineSize()), 0) << "row " << y;
    }
    // Formats of up to 8 bits store indices and need a palette; the others hold their colours
    // directly and must have none.
    EXPECT_EQ(back.GetPalette() != nullptr, c.bits <= 8);
  }
}

TEST(Bitmap, ReadsBottomUpAndTopDownRowsTheRightWayRound) {
  // Two rows of two pixels: top row red, blue; bottom row green, white (B, G, R, padding).
  const std::string top = std::string("\x00\x00\xFF\xFF\x00\x00", 6) + std::string(2, '\0');
  const std::string bottom = std::string("\x00\xFF\x00\xFF\xFF\xFF", 6) + std::string(2, '\0');
  // The same picture is stored in both row orders. With a positive height the first stored row is
  // the bottom one, so both files must give the same result.
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    TMemoryStream s = StreamOf(
        BmpFile(2, topDown ? -2 : 2, 24, BI_RGB, "", topDown ? top + bottom : bottom + top));
    TBitmap b;
    b.LoadFromStream(s);
    // The explicit length matters: without it the string would end at its first zero byte.
    EXPECT_EQ(Pixel24(b, 0, 0), std::string("\x00\x00\xFF", 3));
    EXPECT_EQ(Pixel24(b, 1, 0), std::string("\xFF\x00\x00", 3));
    EXPECT_EQ(Pixel24(b, 0, 1), std::string("\x00\xFF\x00", 3));
    // Reads through GDI as well, so the canvas and ScanLine must agree on which row is the top
    // one.
    EXPECT_EQ(GetPixel(b.Canvas().Handle(), 0, 0), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(b.Canvas().Handle(), 1, 1), RGB(255, 255, 255));
    // Without a set colour the transparent one is the bottom-left pixel's.
    EXPECT_EQ(b.TransparentColor(), RGB(0, 255, 0));
    b.SetTransparentColor(RGB(1, 2, 3));
    EXPECT_EQ(b.TransparentColor(), RGB(1, 2, 3));
  }
}

TEST(Bitmap, ReadsBitFieldsAndLaterHeaders) {
  // The three masks follow the 40-byte header as red, green and blue. Stored low byte first, the
  // pixel bytes 00 F8 read as 0xF800, which is exactly the red mask.
  std::string masks565;
  Put32(masks565, 0xF800);
  Put32(masks565, 0x07E0);
  Put32(masks565, 0x001F);
  // One 16-bit pixel, pure red in 5-6-5, padded to four bytes.
  TMemoryStream s =
      StreamOf(BmpFile(1, 1, 16, BI_BITFIELDS, masks565, std::string("\x00\xF8\0\0", 4)));
  TBitmap b;
  b.LoadFromStream(s);
  EXPECT_EQ(b.PixelFormat(), pf16bit);
  EXPECT_EQ(GetPixel(b.Canvas().Handle(), 0, 0), RGB(255, 0, 0));

  // A version 5 header carries its masks inside; 8-8-8 masks are plain 32 bits.
  std::string v5 = BmpFile(1, 1, 32, BI_BITFIELDS, "", std::string("\x10\x20\x30\x00", 4), 124);
  std::string masks888;
  Put32(masks888, 0x00FF0000);
  Put32(masks888, 0x0000FF00);
  Put32(masks888, 0x000000FF);
  // The masks start right after the first 40 bytes of the info header, at 54 in the file. Twelve
  // zero bytes are overwritten in place, so the length and the pixel offset stay right.
  v5.replace(14 + 40, 12, masks888);
  TMemoryStream s5 = StreamOf(v5);
  TBitmap b5;
  b5.LoadFromStream(s5);
  EXPECT_EQ(b5.PixelFormat(), pf32bit);
  // The bytes 10 20 30 00 are stored as blue, green, red and an unused one, hence red 0x30 and
  // blue 0x10.
  EXPECT_EQ(GetPixel(b5.Canvas().Handle(), 0, 0), RGB(0x30, 0x20, 0x10));
}

TEST(Bitmap, RefusesBadFilesAndKeepsWhatItHad) {
  const std::string row = std::string(4, '\x11');  // one 24-bit pixel and its padding
  std::string goodMasks, oddMasks;
  for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put32(goodMasks, m);
  // Masks of four bits per colour fit neither 5-5-5 nor 5-6-5, the two 16-bit layouts the bitmap
  // has a format for.
  for (uint32_t m : {0x0F00u, 0x00F0u, 0x000Fu}) Put32(oddMasks, m);
  // The sound file that several cases damage in one place, so that each of those can only be
  // refused for that one fault.
  const std::string good = BmpFile(1, 1, 24, BI_RGB, "", row);
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"no signature", "XY" + good.substr(2)},
      {"header cut short", good.substr(0, 30)},
      {"pixels cut short", good.substr(0, good.size() - 1)},
      {"core header", BmpFile(1, 1, 24, BI_RGB, "", row, 12)},
      {"zero width", BmpFile(0, 1, 24, BI_RGB, "", row)},
      {"negative width", BmpFile(-1, 1, 24, BI_RGB, "", row)},
      {"zero height", BmpFile(1, 0, 24, BI_RGB, "", row)},
      {"two planes",
       [&] {
         std::string f = good;
         // Byte 26 is the low byte of the plane count: 14 bytes of file header, then size, width
         // and height at 4 bytes each.
         f[26] = 2;
         return f;
       }()},
      {"huge", BmpFile(100000, 100000, 24, BI_RGB, "", row)},
      {"bit count 7", BmpFile(1, 1, 7, BI_RGB, "", row)},
      {"run-length coded", BmpFile(1, 1, 8, BI_RLE8, std::string(1024, '\0'), row)},
      {"odd bit fields", BmpFile(1, 1, 16, BI_BITFIELDS, oddMasks, row)},
      {"bit fields on 24 bits", BmpFile(1, 1, 24, BI_BITFIELDS, goodMasks, row)},
      {"colour table too large", BmpFile(1, 1, 1, BI_RGB, std::string(12, '\0'), row, 40, 3)},
      {"pixels beyond the end",
       [&] {
         std::string f = good;
         // Byte 10 is the low byte of the pixel offset. It turns 54 into 240, past the end of the
         // 58-byte file.
         f[10] = char(0xF0);
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap b;
    b.SetSize(2, 2);
    // A marked pixel in a bitmap of another size shows that a failed load changes neither the size
    // nor the content.
    b.ScanLine(0)[0] = 0x5A;
    TMemoryStream s = StreamOf(c.file);
    EXPECT_THROW(b.LoadFromStream(s), EInvalidGraphic);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_EQ(b.ScanLine(0)[0], 0x5A);
  }
}

TEST(Bitmap, CanvasDrawsIntoThePixels) {
  TBitmap b;
  b.SetSize(4, 4);
  // The canvas has no device context until Handle() is first asked for.
  EXPECT_FALSE(b.Canvas().HandleAllocated());
  TGdiObject<HBRUSH> red(CreateSolidBrush(RGB(255, 0, 0)));
  // The right and bottom edges are not filled, so this covers pixels 1 and 2 each way. On the 2 by
  // 2 bitmap further down only (1, 1) is left of it.
  RECT r{1, 1, 3, 3};
  FillRect(b.Canvas().Handle(), &r, red.Get());
  EXPECT_EQ(Pixel24(b, 1, 1), std::string("\x00\x00\xFF", 3));
  EXPECT_EQ(Pixel24(b, 0, 0), std::string(3, '\0'));
  // A new size lets go of the old section and draws on the new one.
  b.SetSize(2, 2);
  FillRect(b.Canvas().Handle(), &r, red.Get());
  EXPECT_EQ(Pixel24(b, 1, 1), std::string("\x00\x00\xFF", 3));
}

TEST(Bitmap, DrawsScaledOntoAnotherCanvas) {
  TBitmap source;
  source.SetSize(1, 1);
  std::memcpy(source.ScanLine(0), "\x00\xFF\x00", 3);  // green
  TBitmap target;
  target.SetSize(4, 4);
  // The target's context is made when the drawing asks for it.
  target.Canvas().StretchDraw(TRect{0, 0, 2, 2}, source);
  // The single source pixel is stretched over columns and rows 0 and 1. (2, 2) lies just outside
  // and keeps the black of a new bitmap.
  EXPECT_EQ(GetPixel(target.Canvas().Handle(), 1, 1), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(target.Canvas().Handle(), 2, 2), RGB(0, 0, 0));
  TCanvas none;
  // A canvas without a context is accepted and must not throw.
  EXPECT_NO_THROW(source.Draw(none, TRect{0, 0, 1, 1}));
}

TEST(Bitmap, AssignCopiesPixelsPaletteAndTransparency) {
  TBitmap a;
  a.SetPixelFormat(pf8bit);
  a.SetSize(3, 2);
  // In an 8-bit bitmap this is a palette index, not a colour.
  a.ScanLine(1)[2] = 200;
  a.SetTransparent(true);
  a.SetTransparentColor(RGB(9, 8, 7));
  TBitmap b;
  b.Assign(&a);
  EXPECT_EQ(b.PixelFormat(), pf8bit);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.ScanLine(1)[2], 200);
  EXPECT_TRUE(b.GetTransparent());
  EXPECT_EQ(b.TransparentColor(), RGB(9, 8, 7));
  EXPECT_NE(b.GetPalette(), nullptr);
  // Changing the source afterwards must not show in the copy.
  a.ScanLine(1)[2] = 1;
  EXPECT_EQ(b.ScanLine(1)[2], 200);
}

}  // namespace
