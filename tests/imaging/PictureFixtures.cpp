/*
 * Builds the pictures the imaging tests need through GDI+'s flat API, and reads pixels and formats
 * back out of images. Bitmaps are painted or filled here, encoded into byte strings, and wrapped
 * in streams where a test wants them loaded. The helpers that call GDI+ need the session that the
 * global environment holds, so they belong in running tests and not in static initialisers.
 */
#include "tests/imaging/PictureFixtures.h"

#include <memory>

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

// GDI+ for the whole program, so that a test may end every registration without ending GDI+.
class TGdiPlusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FSession = std::make_unique<TGdiPlusSession>(); }
  void TearDown() override { FSession.reset(); }

 private:
  std::unique_ptr<TGdiPlusSession> FSession;
};

// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TGdiPlusEnvironment);

}  // namespace

GpBitmapPtr NewBitmap(int32_t Width, int32_t Height, PixelFormat Format, const TPaint& Paint) {
  GpBitmap* made = nullptr;
  // With no pixel memory and a stride of 0, GDI+ allocates the pixels itself.
  CheckStatus(GdipCreateBitmapFromScan0(Width, Height, 0, Format, nullptr, &made),
              u"GdipCreateBitmapFromScan0");
  GpBitmapPtr bitmap(made);
  // GDI+ refuses to set single pixels of indexed formats, so Paint must stay empty for those;
  // GifWithComment writes indices under a lock instead.
  if (Paint) {
    for (int32_t y = 0; y < Height; ++y) {
      for (int32_t x = 0; x < Width; ++x) {
        CheckStatus(GdipBitmapSetPixel(made, x, y, Paint(x, y)), u"GdipBitmapSetPixel");
      }
    }
  }
  return bitmap;
}

std::string EncodedBitmap(int32_t Width, int32_t Height, PixelFormat Format, const GUID& FileFormat,
                          const TPaint& Paint) {
  GpBitmapPtr bitmap = NewBitmap(Width, Height, Format, Paint);
  return EncodeImage(bitmap.get(), FileFormat);
}

std::vector<ARGB> PixelsOf(GpImage* Image) {
  UINT width = 0, height = 0;
  CheckStatus(GdipGetImageWidth(Image, &width), u"GdipGetImageWidth");
  CheckStatus(GdipGetImageHeight(Image, &height), u"GdipGetImageHeight");
  // The cast is unchecked: Image must be a bitmap, not a metafile.
  auto* bitmap = static_cast<GpBitmap*>(Image);
  Rect all(0, 0, INT(width), INT(height));
  BitmapData data{};
  // Asking for 32-bit ARGB makes GDI+ convert, whatever format the bitmap has.
  CheckStatus(GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &data),
              u"GdipBitmapLockBits");
  std::vector<ARGB> pixels;
  for (UINT y = 0; y < height; ++y) {
    // Stride can be negative, so y is made signed first; an unsigned product would wrap.
    const auto* row = reinterpret_cast<const ARGB*>(static_cast<const uint8_t*>(data.Scan0) +
                                                    INT(y) * data.Stride);
    pixels.insert(pixels.end(), row, row + width);
  }
  GdipBitmapUnlockBits(bitmap, &data);
  return pixels;
}

PixelFormat PixelFormatOf(GpImage* Image) {
  PixelFormat format = PixelFormatUndefined;
  CheckStatus(GdipGetImagePixelFormat(Image, &format), u"GdipGetImagePixelFormat");
  return format;
}

GUID RawFormatOf(GpImage* Image) {
  GUID format;
  CheckStatus(GdipGetImageRawFormat(Image, &format), u"GdipGetImageRawFormat");
  return format;
}

GUID FormatOfFile(std::string_view Bytes) {
  TComPtr<IStream> stream = NewMemoryStream(Bytes);
  GpImage* image = nullptr;
  CheckStatus(GdipLoadImageFromStream(stream.Get(), &image), u"GdipLoadImageFromStream");
  // Declared after the stream and so destroyed before it, as GDI+ may read from the stream while
  // the image lives.
  GpImagePtr owner(image);
  return RawFormatOf(image);
}

TMemoryStream StreamOf(std::string_view Bytes) {
  TMemoryStream stream;
  stream.Write(Bytes.data(), int32_t(Bytes.size()));
  // Writing leaves the position at the end, where a reader would find nothing.
  stream.SetPosition(0);
  return stream;
}

void Load(TGraphic& Picture, std::string_view Bytes) {
  TMemoryStream in = StreamOf(Bytes);
  Picture.LoadFromStream(in);
}

std::string LE32(uint32_t Value) {
  return {char(Value), char(Value >> 8), char(Value >> 16), char(Value >> 24)};
}

uint32_t Rgb(TBitmap& Bitmap, int X, int Y) {
  // Bytes lie as blue, green, red and a fourth, which the mask drops.
  return *reinterpret_cast<uint32_t*>(Bitmap.ScanLine(Y) + 4 * X) & 0xFFFFFF;
}

ARGB Gradient(int32_t X, int32_t Y) {
  // X up to 599 and Y up to 325 keep red and green within a byte; blue wraps. (599, 325) gives
  // 0xFFFFFF9C, since 924 & 0xFF is 0x9C.
  return 0xFF000000u | ARGB(X * 255 / 599) << 16 | ARGB(Y * 255 / 325) << 8 | ARGB((X + Y) & 0xFF);
}

std::string GifWithComment() {
  // GDI+'s GIF encoder takes 8-bit indexed bitmaps, whose new palette is a halftone one:
  // entries 0, 1, 2 and 3 are set to colours of our own.
  GpBitmapPtr bitmap = NewBitmap(4, 3, PixelFormat8bppIndexed);
  INT size = 0;
  CheckStatus(GdipGetImagePaletteSize(bitmap.get(), &size), u"GdipGetImagePaletteSize");
  // The size is in bytes and covers the palette's header as well as its entries.
  std::vector<uint8_t> buffer(size_t(size), 0);
  auto* palette = reinterpret_cast<ColorPalette*>(buffer.data());
  CheckStatus(GdipGetImagePalette(bitmap.get(), palette, size), u"GdipGetImagePalette");
  const ARGB colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  for (int i = 0; i < 4; ++i) palette->Entries[i] = colours[i];
  CheckStatus(GdipSetImagePalette(bitmap.get(), palette), u"GdipSetImagePalette");
  Rect all(0, 0, 4, 3);
  BitmapData data{};
  CheckStatus(
      GdipBitmapLockBits(bitmap.get(), &all, ImageLockModeWrite, PixelFormat8bppIndexed, &data),
      u"GdipBitmapLockBits");
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      static_cast<uint8_t*>(data.Scan0)[y * data.Stride + x] = uint8_t((x + y) % 4);
    }
  }
  // Unlocking hands the indices to the bitmap, so it must come before encoding.
  GdipBitmapUnlockBits(bitmap.get(), &data);
  std::string gif = EncodeImage(bitmap.get(), ImageFormatGIF);
  // Header (6), logical screen (7), then the global table when its flag is set.
  const auto flags = static_cast<uint8_t>(gif.at(10));
  // The low three bits n stand for 2^(n+1) entries of three bytes: n = 7 gives 768, so the comment
  // goes in at 781.
  const size_t table = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
  const std::string comment = std::string("\x21\xFE\x07", 3) + "Tarvelo" + std::string(1, '\0');
  gif.insert(13 + table, comment);
  return gif;
}
