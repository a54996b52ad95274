/*
 * Makes a palette bitmap in two passes over a 32-bit ARGB copy of the image. ReduceColors draws
 * the image into that copy, locks it and lets the quantizer collect colours from it, unless the
 * quantizer is one-pass. SetPalette then stores the quantizer's colours in the output, and
 * MapPixels fills the locked output with indices. The palette has to come between the passes,
 * since the octree merges and numbers its leaves for it. Each GDI+ status goes through Check, so a
 * failure leaves by exception and the owners clean up; only the unlock in the lock's destructor
 * ignores its status.
 */
#include "imaging/QuantizerGdiPlus.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "imaging/GdiPlusOwners.h"
#include "imaging/GdiPlusStatus.h"
#include "platform/os/Exception.h"
#include "platform/os/Text.h"

namespace {

namespace gp = Gdiplus::DllExports;

void Check(Gdiplus::GpStatus status, const char16_t* call) {
  if (status == Gdiplus::Ok) return;
  throw Exception(std::u16string(call) + u" failed: " + GdiPlusStatusName(status) + u" (" +
                  IntToText(int(status)) + u")");
}

GpBitmapPtr NewBitmap(INT width, INT height, Gdiplus::PixelFormat format) {
  GpBitmap* bitmap = nullptr;
  // With no pixel memory passed in and a stride of 0, GDI+ allocates the pixels itself and frees
  // them with the bitmap.
  Check(gp::GdipCreateBitmapFromScan0(width, height, 0, format, nullptr, &bitmap),
        u"GdipCreateBitmapFromScan0");
  return GpBitmapPtr(bitmap);
}

// The pixels of a bitmap, locked while this lives. Unlock reports a failure that the
// destructor, running on the way out of an error, could only swallow.
class TBitsLock {
 public:
  TBitsLock(GpBitmap* bitmap, const Gdiplus::GpRect& bounds, Gdiplus::ImageLockMode mode,
            Gdiplus::PixelFormat format)
      : FBitmap(bitmap) {
    // When the lock fails, the constructor throws and the destructor does not run, so a bitmap
    // that was never locked is not unlocked.
    Check(gp::GdipBitmapLockBits(bitmap, &bounds, mode, format, &Data), u"GdipBitmapLockBits");
  }
  ~TBitsLock() {
    if (FBitmap) gp::GdipBitmapUnlockBits(FBitmap, &Data);
  }
  TBitsLock(const TBitsLock&) = delete;
  TBitsLock& operator=(const TBitsLock&) = delete;

  void Unlock() {
    GpBitmap* bitmap = FBitmap;
    // Cleared before the call: if the unlock fails and Check throws, the destructor must not
    // unlock again.
    FBitmap = nullptr;
    Check(gp::GdipBitmapUnlockBits(bitmap, &Data), u"GdipBitmapUnlockBits");
  }

  Gdiplus::BitmapData Data{};

 private:
  GpBitmap* FBitmap;
};

// Output's palette as GDI+ has it, the entries the quantizer sets changed, set back.
void SetPalette(TQuantizer& quantizer, GpBitmap* output) {
  INT size = 0;
  Check(gp::GdipGetImagePaletteSize(output, &size), u"GdipGetImagePaletteSize");
  const size_t header = offsetof(Gdiplus::ColorPalette, Entries);
  // Also keeps the unsigned subtraction below from wrapping round.
  if (size_t(size) < header) throw Exception(u"GdipGetImagePaletteSize gave no palette");
  // In 32-bit units, for the alignment of ColorPalette.
  std::vector<uint32_t> buffer((size_t(size) + 3) / 4);
  auto* palette = reinterpret_cast<Gdiplus::ColorPalette*>(buffer.data());
  Check(gp::GdipGetImagePalette(output, palette, size), u"GdipGetImagePalette");
  // The smaller of the count GDI+ states and what the buffer has room for: 1032 bytes less the
  // 8-byte header leave 256 entries.
  const size_t count = std::min<size_t>(palette->Count, (size_t(size) - header) / 4);
  std::vector<uint32_t> entries(palette->Entries, palette->Entries + count);
  quantizer.BuildPalette(entries.data(), int32_t(count));
  std::copy(entries.begin(), entries.end(), palette->Entries);
  Check(gp::GdipSetImagePalette(output, palette), u"GdipSetImagePalette");
}

}  // namespace

GpBitmap* ReduceColors(TQuantizer& quantizer, GpImage* image) {
  UINT width = 0, height = 0;
  Check(gp::GdipGetImageWidth(image, &width), u"GdipGetImageWidth");
  Check(gp::GdipGetImageHeight(image, &height), u"GdipGetImageHeight");
  if (width > INT_MAX || height > INT_MAX) throw Exception(u"The image is too large to reduce");
  const INT w = INT(width), h = INT(height);
  const Gdiplus::GpRect bounds(0, 0, w, h);

  GpBitmapPtr copy = NewBitmap(w, h, PixelFormat32bppARGB);
  GpBitmapPtr output = NewBitmap(w, h, PixelFormat8bppIndexed);

  // The image's pixels as ARGB, whatever its own format.
  Gdiplus::GpGraphics* surface = nullptr;
  Check(gp::GdipGetImageGraphicsContext(copy.get(), &surface), u"GdipGetImageGraphicsContext");
  GpGraphicsPtr graphics(surface);
  // The rectangle drawn to is in page units, so this makes w and h count pixels.
  Check(gp::GdipSetPageUnit(surface, Gdiplus::UnitPixel), u"GdipSetPageUnit");
  Check(gp::GdipDrawImageRectI(surface, image, 0, 0, w, h), u"GdipDrawImageRectI");
  Check(gp::GdipDeleteGraphics(graphics.release()), u"GdipDeleteGraphics");

  // Declared after copy, so on an exception the pixels are unlocked before their bitmap is freed.
  // The lock spans both passes because pixels points into it.
  TBitsLock source(copy.get(), bounds, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB);
  const auto* pixels = static_cast<const uint32_t*>(source.Data.Scan0);
  if (!quantizer.OnePass) quantizer.CollectColors(pixels, source.Data.Stride, w, h);
  SetPalette(quantizer, output.get());
  {
    TBitsLock target(output.get(), bounds, Gdiplus::ImageLockModeWrite, PixelFormat8bppIndexed);
    quantizer.MapPixels(pixels, source.Data.Stride, w, h, static_cast<uint8_t*>(target.Data.Scan0),
                        target.Data.Stride);
    target.Unlock();
  }
  source.Unlock();
  // The owner lets go before the call, so a failing status does not lead to a second dispose.
  Check(gp::GdipDisposeImage(copy.release()), u"GdipDisposeImage");
  return output.release();
}
