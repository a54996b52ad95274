// Size changes, drawing, copying to and from bitmaps and pictures, and comparing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/GPGraphics.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Picture.h"
#include "tests/imaging/PictureFixtures.h"

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

// The picture is encoded on the first call and then reused. A constant at namespace scope would be
// built before main, when GDI+ may not have been started yet.
const std::string& Png() {
  static const std::string bytes =
      EncodedBitmap(6, 5, PixelFormat24bppRGB, ImageFormatPNG, Gradient);
  return bytes;
}

// A 32-bit bitmap filled with one colour (0xRRGGBB), as a control's background.
void Fill(TBitmap& b, int32_t w, int32_t h, uint32_t rgb) {
  // The 32-bit format is what makes the cast of each row to uint32_t valid. In memory such a pixel
  // is blue, green, red and a spare byte, which read as a little-endian number is 0x00RRGGBB.
  b.SetPixelFormat(pf32bit);
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y) std::fill_n(reinterpret_cast<uint32_t*>(b.ScanLine(y)), w, rgb);
}

using GPGraphicsCopy = PictureTest;

TEST_F(GPGraphicsCopy, SizeChangesOfALoadedPictureAreRefused) {
  TPNGImage picture;
  Load(picture, Png());
  GpImage* before = picture.Image();
  // Each setter is tried by itself, since a width or height change alone must be refused just like
  // both together.
  const std::function<void()> changes[] = {
      [&] { picture.SetSize(10, 20); },
      [&] { picture.SetWidth(10); },
      [&] { picture.SetHeight(20); },
  };
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE() << "no error";
    } catch (const EInvalidGraphicOperation& e) {
      EXPECT_EQ(e.Message, u"Cannot change the size of This image type");
    }
    // The same image pointer shows that the refusal came before anything was replaced, not that an
    // equal picture was put back.
    EXPECT_EQ(picture.Image(), before);
    EXPECT_EQ(picture.Width(), 6);
    EXPECT_EQ(picture.Height(), 5);
  }
}

TEST_F(GPGraphicsCopy, SizeChangesOfAnEmptyPictureMakeABlankBitmap) {
  TGPGraphic picture;
  picture.SetSize(10, 20);
  ASSERT_FALSE(picture.Empty());
  EXPECT_EQ(picture.Width(), 10);
  EXPECT_EQ(picture.Height(), 20);
  EXPECT_EQ(PixelFormatOf(picture.Image()), PixelFormat32bppARGB);
  UINT w = 0, h = 0;
  GdipGetImageWidth(picture.Image(), &w);
  GdipGetImageHeight(picture.Image(), &h);
  EXPECT_EQ(w, 10u);
  EXPECT_EQ(h, 20u);
  // Zero in all four channels means fully transparent, not opaque black.
  for (ARGB pixel : PixelsOf(picture.Image())) ASSERT_EQ(pixel, 0u);

  // A width of 0 makes nothing, and the height waits for a width.
  TGPGraphic waiting;
  // The height is remembered although no bitmap exists yet, so the later width of 3 alone is
  // enough to make a 3 by 20 bitmap.
  waiting.SetSize(0, 20);
  EXPECT_TRUE(waiting.Empty());
  EXPECT_EQ(waiting.Height(), 20);
  waiting.SetWidth(3);
  ASSERT_FALSE(waiting.Empty());
  EXPECT_EQ(waiting.Width(), 3);
  EXPECT_EQ(waiting.Height(), 20);
}

TEST_F(GPGraphicsCopy, BlankBitmapsTakeTheGdiPlusFormatOfThePixelFormat) {
  struct Case {
    TPixelFormat platform;
    PixelFormat gdiplus;
  } cases[] = {
      {pf1bit, PixelFormat1bppIndexed},  {pf4bit, PixelFormat4bppIndexed},
      {pf8bit, PixelFormat8bppIndexed},  {pf15bit, PixelFormat16bppRGB555},
      {pf16bit, PixelFormat16bppRGB555}, {pf24bit, PixelFormat24bppRGB},
      {pf32bit, PixelFormat32bppARGB},   {pfCustom, PixelFormat48bppRGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.platform));
    TGPGraphic picture;
    // The format is set while the picture is still empty, because the size change is what creates
    // the bitmap and picks its format.
    picture.SetPixelFormat(c.platform);
    picture.SetSize(4, 2);
    ASSERT_FALSE(picture.Empty());
    EXPECT_EQ(PixelFormatOf(picture.Image()), c.gdiplus);
  }
  TGPGraphic device;
  device.SetPixelFormat(pfDevice);
  device.SetSize(4, 2);
  // A device-dependent format makes no bitmap, and the size change does not throw either.
  EXPECT_TRUE(device.Empty());
}

TEST_F(GPGraphicsCopy, ASizeChangeOfSharedEmptyDataLeavesTheOtherPictureAlone) {
  TGPGraphic a, b;
  // After this both pictures point to one empty data record, so a height written straight into it
  // would show up in both. The size change has to give the first picture a record of its own
  // first.
  b.Assign(&a);
  ASSERT_EQ(a.ImageData(), b.ImageData());
  a.SetSize(0, 7);
  EXPECT_EQ(a.Height(), 7);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_NE(a.ImageData(), b.ImageData());
}

TEST_F(GPGraphicsCopy, HugeBlankBitmapsAreRefusedBeforeGdiPlusAllocates) {
  TGPGraphic picture;
  try {
    // This asks for 10,000,000,000 pixels, about 40 GB at four bytes each. The error must leave
    // the picture empty instead of half changed.
    picture.SetSize(100000, 100000);
    FAIL() << "no error";
  } catch (const EGdiPlusError& e) {
    EXPECT_EQ(e.ErrorStatus, OutOfMemory);
  }
  EXPECT_TRUE(picture.Empty());
  TGPGraphic negative;
  // A negative width is an error, unlike a width of 0, which only waits.
  EXPECT_THROW(negative.SetSize(-5, 5), EGdiPlusError);
  EXPECT_TRUE(negative.Empty());
}

TEST_F(GPGraphicsCopy, DrawsScaledAndBlendsAlpha) {
  // Two halves: opaque red and half-transparent blue, drawn twice as large on white.
  TGPGraphic picture;
  Load(picture, EncodedBitmap(8, 2, PixelFormat32bppARGB, ImageFormatPNG,
                              [](int x, int) { return x < 4 ? 0xFFFF0000u : 0x800000FFu; }));
  TBitmap control;
  Fill(control, 20, 6, 0xFFFFFF);
  // The 8 by 2 picture fills 16 by 4, so column 3 falls in the red half and column 12 in the blue
  // one. Column 17 and row 5 lie outside the rectangle and must stay white.
  control.Canvas().StretchDraw(TRect{0, 0, 16, 4}, picture);
  EXPECT_EQ(Rgb(control, 3, 2), 0xFF0000u);
  EXPECT_EQ(Rgb(control, 17, 2), 0xFFFFFFu);
  EXPECT_EQ(Rgb(control, 3, 5), 0xFFFFFFu);
  const uint32_t blended = Rgb(control, 12, 2);
  // Alpha 0x80 is 128 of 255, so white keeps 255 * 127 / 255 = 127 in red and green. Blue gets 128
  // from the picture and 127 from the background, 255 in all. The tolerance of 2 allows for
  // rounding.
  EXPECT_NEAR(int(blended >> 16), 127, 2);
  EXPECT_NEAR(int(blended >> 8 & 0xFF), 127, 2);
  EXPECT_EQ(blended & 0xFF, 0xFFu);
}

TEST_F(GPGraphicsCopy, EmptyPicturesAndCanvasesWithoutAContextDrawNothing) {
  TBitmap control;
  Fill(control, 4, 4, 0x123456);
  TGPGraphic empty;
  EXPECT_NO_THROW(empty.Draw(control.Canvas(), TRect{0, 0, 4, 4}));
  EXPECT_EQ(Rgb(control, 2, 2), 0x123456u);

  TPNGImage picture;
  Load(picture, Png());
  TCanvas none;
  EXPECT_NO_THROW(picture.Draw(none, TRect{0, 0, 4, 4}));
  // Drawing must not make the canvas create a device context as a side effect.
  EXPECT_FALSE(none.HandleAllocated());
}

TEST_F(GPGraphicsCopy, DrawingErrorsAreSwallowedAndTheSurfaceKeepsItsState) {
  TPNGImage picture;
  Load(picture, Png());
  // A bitmap whose pixels are locked cannot be drawn.
  auto* bitmap = static_cast<GpBitmap*>(picture.Image());
  Rect all(0, 0, 6, 5);
  BitmapData data{};
  // The lock is held until the unlock further down, so both the quiet draw and the one that throws
  // meet the same failing bitmap.
  ASSERT_EQ(GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);

  TBitmap control;
  Fill(control, 6, 5, 0x123456);
  // Draw hides the failure from its caller, and the background colour proves that nothing was
  // painted.
  EXPECT_NO_THROW(picture.Draw(control.Canvas(), TRect{0, 0, 6, 5}));
  EXPECT_EQ(Rgb(control, 3, 3), 0x123456u);

  // DrawImageTo itself lets the error out, and puts the surface's modes back.
  GpBitmapPtr target = NewBitmap(6, 5, PixelFormat32bppARGB);
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipGetImageGraphicsContext(target.get(), &graphics), Ok);
  // The graphics owner is declared after the bitmap owner, so it is destroyed first, while the
  // bitmap it draws on still exists.
  GpGraphicsPtr surface(graphics);
  // These modes are set by hand to give known values to read back. Any mode the drawing switches
  // to must be undone on the error path as well as on the normal one.
  GdipSetInterpolationMode(graphics, InterpolationModeNearestNeighbor);
  GdipSetPixelOffsetMode(graphics, PixelOffsetModeNone);
  try {
    picture.DrawImageTo(graphics, TRect{0, 0, 6, 5});
    ADD_FAILURE() << "no error";
  } catch (const EGdiPlusError& e) {
    // Only the start of the message is compared, which must name the GDI+ call that failed.
    EXPECT_EQ(e.Message.rfind(u"GdipDrawImageRect", 0), 0u) << TextToUtf8(e.Message);
  }
  InterpolationMode interpolation{};
  PixelOffsetMode offset{};
  GdipGetInterpolationMode(graphics, &interpolation);
  GdipGetPixelOffsetMode(graphics, &offset);
  EXPECT_EQ(interpolation, InterpolationModeNearestNeighbor);
  EXPECT_EQ(offset, PixelOffsetModeNone);
  GdipBitmapUnlockBits(bitmap, &data);

  // Unlocked, it draws, and the modes are back all the same.
  picture.DrawImageTo(graphics, TRect{0, 0, 6, 5});
  GdipGetInterpolationMode(graphics, &interpolation);
  EXPECT_EQ(interpolation, InterpolationModeNearestNeighbor);
  // Pixels run row by row in a picture 6 wide, so index 7 is column 1 of row 1.
  EXPECT_EQ(PixelsOf(target.get())[7], Gradient(1, 1));
}

TEST_F(GPGraphicsCopy, AssignFromAPictureSharesItsDataAndKeepsTheFormats) {
  TPNGImage source;
  Load(source, Png());
  TJPEGImage copy;
  int changes = 0;
  copy.OnChange = [&](TObject*) { ++changes; };
  copy.Assign(&source);
  // The pointers are equal, so the image is shared and not copied. The raw format, pixel format
  // and quality belong to the picture object and stay those of the JPEG class.
  EXPECT_EQ(copy.ImageData(), source.ImageData());
  EXPECT_EQ(source.ImageData()->RefCount(), 2);
  EXPECT_TRUE(copy.RawFormat() == ImageFormatJPEG);
  EXPECT_EQ(copy.PixelFormat(), pf32bit);  // its own, not the source's 24 bits
  EXPECT_EQ(copy.JPEGQuality(), 90);
  EXPECT_EQ(copy.Width(), 6);
  // Assigning from another picture does not fire the change event.
  EXPECT_EQ(changes, 0);
  // The data outlives the picture it came from.
  {
    TPNGImage gone;
    // The third owner raises the count to 3, and leaving the block must give back exactly that one
    // reference.
    gone.Assign(&source);
    EXPECT_EQ(source.ImageData()->RefCount(), 3);
  }
  EXPECT_EQ(source.ImageData()->RefCount(), 2);
  // Self-assignment must neither drop the last use of the data nor count it twice.
  copy.Assign(&copy);
  EXPECT_EQ(source.ImageData()->RefCount(), 2);

  // AssignTo a picture is the same share.
  TGIFImage other;
  source.AssignTo(&other);
  EXPECT_EQ(other.ImageData(), source.ImageData());
}

TEST_F(GPGraphicsCopy, AssignFromABitmapTakesItsPixels) {
  TBitmap bitmap;
  bitmap.SetSize(3, 2);  // 24 bits
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // A 24-bit row stores three bytes per pixel with blue first, hence the step of 3 and the
      // order of the writes.
      uint8_t* p = bitmap.ScanLine(y) + 3 * x;
      p[0] = uint8_t(10 * x);  // blue
      p[1] = uint8_t(100 + y);
      p[2] = uint8_t(200);
    }
  }
  TPNGImage picture;
  picture.Assign(&bitmap);
  ASSERT_FALSE(picture.Empty());
  EXPECT_EQ(picture.Width(), 3);
  EXPECT_EQ(picture.Height(), 2);
  EXPECT_EQ(picture.PixelFormat(), pf24bit);
  EXPECT_TRUE(picture.RawFormat() == ImageFormatPNG);
  const std::vector<ARGB> pixels = PixelsOf(picture.Image());
  // Red 200, green 100 and blue 0 are C8, 64 and 00. Index 5 is column 2 of row 1, with green 101
  // (65) and blue 20 (14). The alpha is FF because the bitmap has none of its own.
  EXPECT_EQ(pixels[0], 0xFFC86400u);
  EXPECT_EQ(pixels[5], 0xFFC86514u);
  // And it saves as its own class's format.
  TMemoryStream out;
  picture.SaveToStream(out);
  EXPECT_TRUE(FormatOfFile(out.Bytes()) == ImageFormatPNG);

  // An indexed bitmap's colours come from its colour table.
  TBitmap indexed;
  indexed.SetPixelFormat(pf8bit);  // a grey ramp
  indexed.SetSize(2, 1);
  // In the grey ramp entry 51 is the colour 0x333333, so getting that value back shows that the
  // index was looked up in the table.
  indexed.ScanLine(0)[1] = 51;
  TPNGImage grey;
  grey.Assign(&indexed);
  EXPECT_EQ(grey.PixelFormat(), pf8bit);
  EXPECT_EQ(PixelsOf(grey.Image())[1], 0xFF333333u);

  TBitmap empty;
  // Assigning an empty bitmap clears the picture that was loaded before.
  picture.Assign(&empty);
  EXPECT_TRUE(picture.Empty());
}

TEST_F(GPGraphicsCopy, AssignFromATransparentBitmapClearsItsTransparentColour) {
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  // Bottom-left (the transparent colour) and top-right are green; the rest red.
  const uint8_t green[3] = {0, 255, 0}, red[3] = {0, 0, 255};
  // The rows are red, green and then green, red. Pixel 2 is the bottom-left one that gives the key
  // colour, and pixel 1 shows that every pixel of that colour is cleared, not only the corner.
  std::copy_n(red, 3, bitmap.ScanLine(0));
  std::copy_n(green, 3, bitmap.ScanLine(0) + 3);
  std::copy_n(green, 3, bitmap.ScanLine(1));
  std::copy_n(red, 3, bitmap.ScanLine(1) + 3);
  bitmap.SetTransparent(true);
  TPNGImage picture;
  picture.Assign(&bitmap);
  EXPECT_EQ(PixelFormatOf(picture.Image()), PixelFormat32bppARGB);
  const std::vector<ARGB> pixels = PixelsOf(picture.Image());
  EXPECT_EQ(pixels[0], 0xFFFF0000u);
  EXPECT_EQ(pixels[1] >> 24, 0u);
  EXPECT_EQ(pixels[2] >> 24, 0u);
  EXPECT_EQ(pixels[3], 0xFFFF0000u);

  // A colour that is set wins over the bottom-left pixel.
  bitmap.SetTransparentColor(RGB(255, 0, 0));
  picture.Assign(&bitmap);
  const std::vector<ARGB> keyed = PixelsOf(picture.Image());
  EXPECT_EQ(keyed[0] >> 24, 0u);
  EXPECT_EQ(keyed[1], 0xFF00FF00u);
}

TEST_F(GPGraphicsCopy, AssignToABitmapGoesThroughBmp) {
  TPNGImage picture;
  Load(picture, Png());
  TBitmap bitmap;
  bitmap.Assign(&picture);  // asks the picture through AssignTo
  ASSERT_EQ(bitmap.Width(), 6);
  ASSERT_EQ(bitmap.Height(), 5);
  EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
  // The four corners would reveal rows or columns in the wrong order, and one inner point is
  // checked besides. GetPixel returns red in the lowest byte while the gradient has it above green
  // and blue, so the expected value is rebuilt with RGB.
  for (auto [x, y] : {std::pair{0, 0}, {5, 0}, {0, 4}, {5, 4}, {2, 3}}) {
    EXPECT_EQ(GetPixel(bitmap.Canvas().Handle(), x, y),
              RGB(Gradient(x, y) >> 16 & 0xFF, Gradient(x, y) >> 8 & 0xFF, Gradient(x, y) & 0xFF))
        << x << "," << y;
  }
  // An empty picture leaves an empty bitmap, not the pixels it had.
  TGPGraphic empty;
  empty.AssignTo(&bitmap);
  EXPECT_TRUE(bitmap.Empty());
}

TEST_F(GPGraphicsCopy, AssignBetweenStrangersIsRefused) {
  TPNGImage picture;
  TPicture container;
  EXPECT_THROW(picture.Assign(&container), EAssignError);
  EXPECT_THROW(picture.AssignTo(&container), EAssignError);
  // A null source is refused with the same error as a foreign class, not taken as a request to
  // clear the picture.
  EXPECT_THROW(picture.Assign(nullptr), EAssignError);
}

TEST_F(GPGraphicsCopy, EqualsComparesSharedDataOrRecords) {
  TPNGImage a, sharer, reloaded, other, emptyA, emptyB, emptySharer;
  TJPEGImage jpeg;
  Load(a, Png());
  sharer.Assign(&a);
  // This reads the same bytes into a data record of its own, so equality here cannot come from
  // sharing and has to come from comparing contents.
  Load(reloaded, Png());
  Load(other, EncodedBitmap(6, 5, PixelFormat24bppRGB, ImageFormatPNG));
  jpeg.Assign(&a);
  emptySharer.Assign(&emptyA);
  TBitmap bitmap;
  bitmap.SetSize(6, 5);
  // Sharing data is enough only within one class: the JPEG picture on the same data is unequal.
  // Two empty pictures are equal only when they share a record. The bitmap has the same 6 by 5
  // size, so its class is what rules it out.
  struct Case {
    const char* name;
    TGPGraphic* left;
    TGraphic* right;
    bool equal;
  } cases[] = {
      {"shared data", &a, &sharer, true},
      {"the same picture read twice", &a, &reloaded, true},
      {"other pixels", &a, &other, false},
      {"another class on shared data", &a, &jpeg, false},
      {"two empty pictures with data of their own", &emptyA, &emptyB, false},
      {"two empty pictures sharing data", &emptyA, &emptySharer, true},
      {"an empty and a full picture", &emptyA, &a, false},
      {"a full and an empty picture", &a, &emptyA, false},
      {"a bitmap", &a, &bitmap, false},
      {"nothing", &a, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.left->Equals(c.right), c.equal) << c.name;
  }
}

}  // namespace
