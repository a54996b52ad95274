// ReduceColors on GDI+ bitmaps made here, under Wine: the palette that comes back (the
// quantizer's entries over GDI+'s default ones), the indices read back through LockBits, other
// source formats, and failures, which raise Exception and leave nothing behind.
#include "imaging/QuantizerGdiPlus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/Exception.h"
#include "tools/tarvelo-quantize/HalftonePalette.h"

namespace {

namespace gp = Gdiplus::DllExports;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GdiPlusEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&FToken, &input, nullptr), Gdiplus::Ok);
  }
  void TearDown() override { Gdiplus::GdiplusShutdown(FToken); }

 private:
  ULONG_PTR FToken = 0;
};
testing::Environment* const kGdiPlus = testing::AddGlobalTestEnvironment(new GdiPlusEnvironment);

constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t Grey(uint32_t v) { return kBlack | v * 0x010101u; }

struct Bitmap {
  explicit Bitmap(GpBitmap* b = nullptr) : Handle(b) {}
  ~Bitmap() {
    if (Handle) gp::GdipDisposeImage(Handle);
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  GpBitmap* Handle;
};

// A bitmap over pixels the test keeps; GDI+ reads them in place.
GpBitmap* FromPixels(int w, int h, std::vector<uint32_t>& pixels,
                     Gdiplus::PixelFormat format = PixelFormat32bppARGB) {
  GpBitmap* b = nullptr;
  EXPECT_EQ(gp::GdipCreateBitmapFromScan0(w, h, w * 4, format,
                                          reinterpret_cast<BYTE*>(pixels.data()), &b),
            Gdiplus::Ok);
  return b;
}

std::vector<uint32_t> PaletteOf(GpBitmap* b) {
  INT size = 0;
  EXPECT_EQ(gp::GdipGetImagePaletteSize(b, &size), Gdiplus::Ok);
  std::vector<uint32_t> buffer((size + 3) / 4);
  auto* palette = reinterpret_cast<Gdiplus::ColorPalette*>(buffer.data());
  EXPECT_EQ(gp::GdipGetImagePalette(b, palette, size), Gdiplus::Ok);
  return std::vector<uint32_t>(palette->Entries, palette->Entries + palette->Count);
}

std::vector<uint32_t> DefaultPalette() {
  Bitmap fresh;
  EXPECT_EQ(gp::GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat8bppIndexed, nullptr, &fresh.Handle),
            Gdiplus::Ok);
  return PaletteOf(fresh.Handle);
}

// The indices of an 8-bit bitmap, row by row.
std::vector<uint8_t> IndicesOf(GpBitmap* b) {
  UINT w = 0, h = 0;
  gp::GdipGetImageWidth(b, &w);
  gp::GdipGetImageHeight(b, &h);
  const Gdiplus::GpRect bounds(0, 0, INT(w), INT(h));
  Gdiplus::BitmapData data{};
  EXPECT_EQ(
      gp::GdipBitmapLockBits(b, &bounds, Gdiplus::ImageLockModeRead, PixelFormat8bppIndexed, &data),
      Gdiplus::Ok);
  std::vector<uint8_t> indices;
  for (UINT y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(data.Scan0) + INT(y) * data.Stride;
    indices.insert(indices.end(), row, row + w);
  }
  gp::GdipBitmapUnlockBits(b, &data);
  return indices;
}

TEST(ReduceColors, GivesAnIndexedBitmapWithThePaletteOverTheDefaultOne) {
  const uint32_t red = 0xFFFF0000u, green = 0xFF00C000u, blue = 0xFF0000FFu, grey = Grey(77);
  std::vector<uint32_t> pixels = {red, green, blue,  grey, red,  grey, grey, blue,
                                  red, green, green, blue, grey, red,  red};
  const std::vector<uint32_t> kept = pixels;
  Bitmap source(FromPixels(5, 3, pixels));
  TOctreeQuantizer q(255, 8);
  Bitmap out(ReduceColors(q, source.Handle));
  ASSERT_NE(out.Handle, nullptr);

  Gdiplus::PixelFormat format = 0;
  EXPECT_EQ(gp::GdipGetImagePixelFormat(out.Handle, &format), Gdiplus::Ok);
  EXPECT_EQ(format, PixelFormat8bppIndexed);
  UINT w = 0, h = 0;
  gp::GdipGetImageWidth(out.Handle, &w);
  gp::GdipGetImageHeight(out.Handle, &h);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 3u);

  // The tree's order: grey (child 0 of the root), blue (1), green (2), red (4).
  const std::vector<uint32_t> palette = PaletteOf(out.Handle);
  const std::vector<uint32_t> defaults = DefaultPalette();
  ASSERT_EQ(palette.size(), 256u);
  EXPECT_THAT(std::vector<uint32_t>(palette.begin(), palette.begin() + 4),
              ElementsAre(grey, blue, green, red));
  for (size_t i = 4; i < 255; ++i) EXPECT_EQ(palette[i], defaults[i]) << "entry " << i;
  EXPECT_EQ(palette[255], kBlack);

  const std::vector<uint8_t> indices = IndicesOf(out.Handle);
  ASSERT_EQ(indices.size(), pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(palette[indices[i]], pixels[i]) << i;
  EXPECT_EQ(pixels, kept) << "the source changed";
}

TEST(ReduceColors, DiffusesThroughTheLockedRowsAsTheCoreDoes) {
  // The core's one-row fixture: black and the greys merge to 90, and the diffused error
  // turns the last grey white. As a column, rows are a stride apart.
  for (bool column : {false, true}) {
    SCOPED_TRACE(column ? "1 x 5" : "5 x 1");
    std::vector<uint32_t> pixels = {Grey(0), Grey(255), Grey(120), Grey(120), Grey(120)};
    Bitmap source(FromPixels(column ? 1 : 5, column ? 5 : 1, pixels));
    TOctreeQuantizer q(3, 8);
    Bitmap out(ReduceColors(q, source.Handle));
    const std::vector<uint32_t> palette = PaletteOf(out.Handle);
    const std::vector<uint32_t> defaults = DefaultPalette();
    EXPECT_EQ(palette[0], Grey(90));
    EXPECT_EQ(palette[1], Grey(255));
    EXPECT_EQ(palette[2], defaults[2]);
    EXPECT_EQ(palette[3], kBlack);
    EXPECT_EQ(palette[4], defaults[4]);
    EXPECT_THAT(IndicesOf(out.Handle), ElementsAre(0, 1, 0, 0, 1));
  }
}

TEST(ReduceColors, DrawsOtherFormatsAsARGB) {
  // 24-bit RGB rows of 4 pixels are 12 bytes: the same bytes as three ARGB pixels a row.
  std::vector<uint32_t> bytes(6);
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  const uint8_t bgr[8][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 0, 255},
                             {9, 9, 9},   {0, 0, 255}, {0, 255, 0}, {9, 9, 9}};
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 3; ++c) p[i * 3 + c] = bgr[i][c];
  }
  GpBitmap* b = nullptr;
  ASSERT_EQ(gp::GdipCreateBitmapFromScan0(4, 2, 12, PixelFormat24bppRGB, p, &b), Gdiplus::Ok);
  Bitmap source(b);
  TOctreeQuantizer q(255, 8);
  Bitmap out(ReduceColors(q, source.Handle));
  const std::vector<uint32_t> palette = PaletteOf(out.Handle);
  EXPECT_THAT(std::vector<uint32_t>(palette.begin(), palette.begin() + 4),
              ElementsAre(Grey(9), 0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u));
  EXPECT_THAT(IndicesOf(out.Handle), ElementsAre(3, 2, 1, 3, 0, 3, 2, 0));
}

TEST(ReduceColors, TheDefaultPaletteIsTheOneTheToolKeeps) {
  const std::vector<uint32_t> defaults = DefaultPalette();
  const std::array<uint32_t, 256> halftone = HalftonePalette();
  ASSERT_EQ(defaults.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(defaults[i], halftone[i]) << "entry " << i;
}

// Takes no collecting pass: entry 0 for dark red, 1 for bright, each its exact colour.
class OnePassQuantizer : public TQuantizer {
 public:
  OnePassQuantizer() : TQuantizer(true) {}
  void AddPixel(uint32_t) override { ++Added; }
  uint8_t PixelIndex(uint32_t pixel, uint32_t& colour) override {
    const uint8_t index = (pixel >> 23) & 1;
    colour = index ? 0xFFFF0000u : kBlack;
    return index;
  }
  void BuildPalette(uint32_t* entries, int32_t count) override {
    Count = count;
    entries[0] = kBlack;
    entries[1] = 0xFFFF0000u;
  }
  int Added = 0;
  int32_t Count = 0;
};

TEST(ReduceColors, AOnePassQuantizerIsNotShownThePixelsTwice) {
  std::vector<uint32_t> pixels = {0xFFFF0000u, 0xFF000000u, 0xFFFF0000u, 0xFF000000u};
  Bitmap source(FromPixels(4, 1, pixels));
  OnePassQuantizer q;
  Bitmap out(ReduceColors(q, source.Handle));
  EXPECT_EQ(q.Added, 0);
  EXPECT_EQ(q.Count, 256);
  EXPECT_THAT(IndicesOf(out.Handle), ElementsAre(1, 0, 1, 0));
}

TEST(ReduceColors, ANullImageRaisesWithTheCallAndItsStatus) {
  TOctreeQuantizer q(255, 8);
  try {
    ReduceColors(q, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"GdipGetImageWidth failed: InvalidParameter (2)");
  }
}

// The quantizer fails at one of its three steps: collecting, the palette, or mapping (while
// the output is locked for writing).
class FailingQuantizer : public TOctreeQuantizer {
 public:
  enum Step { kCollect, kPalette, kMap };
  explicit FailingQuantizer(Step step) : TOctreeQuantizer(255, 8), FStep(step) {}
  void AddPixel(uint32_t pixel) override {
    if (FStep == kCollect) throw Exception(u"collect");
    TOctreeQuantizer::AddPixel(pixel);
  }
  void BuildPalette(uint32_t* entries, int32_t count) override {
    if (FStep == kPalette) throw Exception(u"palette");
    TOctreeQuantizer::BuildPalette(entries, count);
  }
  uint8_t PixelIndex(uint32_t pixel, uint32_t& colour) override {
    if (FStep == kMap) throw Exception(u"map");
    return TOctreeQuantizer::PixelIndex(pixel, colour);
  }

 private:
  Step FStep;
};

// The process's committed private memory, region by region: Wine's memory counters do not
// follow heap blocks.
size_t CommittedBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  const char* at = nullptr;
  while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

TEST(ReduceColors, AFailingQuantizerLeavesNoBitmapBehind) {
  // 5 MB of bitmaps per call: 40 calls that each left theirs would grow the process by 200 MB.
  std::vector<uint32_t> pixels(1000 * 1000);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = kBlack | uint32_t(i * 2654435761u >> 8);
  Bitmap source(FromPixels(1000, 1000, pixels));
  const struct {
    FailingQuantizer::Step Step;
    const char16_t* Message;
  } cases[] = {{FailingQuantizer::kCollect, u"collect"},
               {FailingQuantizer::kPalette, u"palette"},
               {FailingQuantizer::kMap, u"map"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.Message));
    const size_t before = CommittedBytes();
    for (int i = 0; i < 40; ++i) {
      FailingQuantizer q(c.Step);
      try {
        ReduceColors(q, source.Handle);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message, c.Message);
      }
    }
    EXPECT_LT(CommittedBytes(), before + 50 * 1024 * 1024) << "bitmaps were left behind";
  }
  // The failures did not harm the source: it still reduces.
  TOctreeQuantizer q(255, 8);
  Bitmap out(ReduceColors(q, source.Handle));
  EXPECT_EQ(IndicesOf(out.Handle).size(), pixels.size());
}

}  // namespace
