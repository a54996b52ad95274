#pragma once
// Pictures the tests make themselves: bitmaps of known pixels, their encodings through GDI+,
// and a GIF that no encoder would write. GDI+ runs for the whole test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/GPGraphics.h"
#include "platform/os/Stream.h"
#include "platform/ui/Bitmap.h"

using Gdiplus::ARGB;

using TPaint = std::function<ARGB(int32_t X, int32_t Y)>;

// A new bitmap of the size and GDI+ pixel format; Paint, when given, sets every pixel.
GpBitmapPtr NewBitmap(int32_t Width, int32_t Height, Gdiplus::PixelFormat Format,
                      const TPaint& Paint = nullptr);
// The bitmap encoded in a format, as a file of that format.
std::string EncodedBitmap(int32_t Width, int32_t Height, Gdiplus::PixelFormat Format,
                          const GUID& FileFormat, const TPaint& Paint = nullptr);
// Every pixel of a bitmap as 32-bit ARGB, rows top first.
std::vector<ARGB> PixelsOf(Gdiplus::GpImage* Image);
Gdiplus::PixelFormat PixelFormatOf(Gdiplus::GpImage* Image);
GUID RawFormatOf(Gdiplus::GpImage* Image);
// The format an encoded file decodes as.
GUID FormatOfFile(std::string_view Bytes);

TMemoryStream StreamOf(std::string_view Bytes);
// Loads the picture from a stream of the bytes.
void Load(TGraphic& Picture, std::string_view Bytes);
// Four bytes, least significant first.
std::string LE32(uint32_t Value);
// The colour of a pixel of a 32-bit bitmap as 0xRRGGBB.
uint32_t Rgb(TBitmap& Bitmap, int X, int Y);

// A smooth gradient that differs in every pixel of a banner-sized picture.
ARGB Gradient(int32_t X, int32_t Y);

// A GIF of 4 x 3 pixels in four colours, as GDI+ wrote it, with a comment block put in after
// its colour table: it decodes as the same picture, but an encoder writes it without the
// comment, so bytes written again unchanged show.
std::string GifWithComment();

// Each test registers the picture classes for its own run, as the program does at start.
class PictureTest : public ::testing::Test {
 private:
  TGPGraphicsSession FSession;
};
