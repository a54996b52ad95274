// Saving as GIF: a picture of many colours goes through the octree quantizer to at most 255,
// a picture of few keeps them exactly, and a failed reduction falls back to the unreduced
// image at the same place in the stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imaging/GPGraphics.h"
#include "tests/imaging/PictureFixtures.h"

using namespace Gdiplus;

namespace {

struct TDecoded {
  PixelFormat format;
  std::vector<ARGB> pixels;
};
TDecoded Decode(std::string_view bytes) {
  TComPtr<IStream> stream = NewMemoryStream(bytes);
  GpImage* image = nullptr;
  CheckStatus(DllExports::GdipLoadImageFromStream(stream.Get(), &image), u"decode");
  GpImagePtr owner(image);
  return {PixelFormatOf(image), PixelsOf(image)};
}

int ChannelError(ARGB a, ARGB b) {
  int sum = 0;
  for (int shift : {0, 8, 16}) sum += std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF));
  return sum;
}

using GPGraphicsGif = PictureTest;

TEST_F(GPGraphicsGif, ManyColoursAreReducedToAtMost255) {
  // 64 x 48 pixels of a gradient: 3072 colours.
  auto paint = [](int x, int y) { return Gradient(x * 9, y * 6); };
  TGIFImage gif;
  Load(gif, EncodedBitmap(64, 48, PixelFormat24bppRGB, ImageFormatPNG, paint));
  std::set<ARGB> source;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) source.insert(paint(x, y));
  }
  ASSERT_GT(source.size(), 255u);

  TMemoryStream out;
  out.Write("lead", 4);  // the GIF goes where the stream stands
  gif.SaveToStream(out);
  ASSERT_EQ(out.Bytes().substr(0, 4), "lead");
  const std::string file = out.Bytes().substr(4);
  EXPECT_EQ(file.substr(0, 3), "GIF");
  const TDecoded decoded = Decode(file);
  EXPECT_EQ(decoded.format, PixelFormat8bppIndexed);
  ASSERT_EQ(decoded.pixels.size(), 64u * 48u);
  const std::set<ARGB> colours(decoded.pixels.begin(), decoded.pixels.end());
  EXPECT_LE(colours.size(), 255u);
  EXPECT_GE(colours.size(), 100u);  // reduced, not flattened
  // Diffusion spreads each pixel's error onto its neighbours: near on average, not exact.
  long total = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) total += ChannelError(decoded.pixels[y * 64 + x], paint(x, y));
  }
  EXPECT_LT(double(total) / (64 * 48), 24.0);
}

TEST_F(GPGraphicsGif, FewColoursComeThroughExactly) {
  const ARGB colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF102030, 0xFFFFFFFF};
  auto paint = [&](int x, int y) { return colours[(x + 2 * y) % 5]; };
  TGIFImage gif;
  Load(gif, EncodedBitmap(7, 5, PixelFormat32bppARGB, ImageFormatPNG, paint));
  TMemoryStream out;
  gif.SaveToStream(out);
  const TDecoded decoded = Decode(out.Bytes());
  ASSERT_EQ(decoded.pixels.size(), 35u);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(decoded.pixels[y * 7 + x], paint(x, y)) << x << "," << y;
    }
  }
}

TEST_F(GPGraphicsGif, ToAFileToo) {
  const auto path = std::filesystem::temp_directory_path() / "tarvelo-gpgraphics-gif.gif";
  {
    TGIFImage gif;
    Load(gif, EncodedBitmap(9, 9, PixelFormat24bppRGB, ImageFormatJPEG, Gradient));
    gif.SaveToFile(path.u16string());
  }
  TGPGraphic back;
  back.LoadFromFile(path.u16string());
  EXPECT_TRUE(back.ImageFormat() == ImageFormatGIF);
  EXPECT_EQ(back.PixelFormat(), pf8bit);
  EXPECT_EQ(back.Width(), 9);
  // The picture read back has the bytes of the file just written.
  EXPECT_FALSE(back.ImageData()->SourceBytes.empty());
}

// Fails the save of the reduced bitmap once, as a failing reduction would, and notes each save.
class TFailingReduction : public TGIFImage {
 public:
  struct TCall {
    GpImage* image;  // gone after the save, so only compared
    Gdiplus::PixelFormat format;
    int64_t position;
  };
  std::vector<TCall> Calls;

 protected:
  void SaveImage(GpImage* Image, const GUID& Format, const EncoderParameters* Parameters,
                 TStream* Stream, const std::u16string& FileName) override {
    Calls.push_back({Image, PixelFormatOf(Image), Stream ? Stream->Position() : -1});
    if (Image != this->Image()) {
      Stream->Write("partial", 7);
      throw Exception(u"the reduced bitmap cannot be saved");
    }
    TGIFImage::SaveImage(Image, Format, Parameters, Stream, FileName);
  }
};

TEST_F(GPGraphicsGif, AFailedReductionFallsBackToTheUnreducedImageAtTheSamePlace) {
  TFailingReduction gif;
  Load(gif, EncodedBitmap(6, 4, PixelFormat24bppRGB, ImageFormatPNG, Gradient));
  TMemoryStream out;
  out.Write("lead", 4);
  gif.SaveToStream(out);
  ASSERT_EQ(gif.Calls.size(), 2u);
  EXPECT_NE(gif.Calls[0].image, gif.Image());
  EXPECT_EQ(gif.Calls[0].format, PixelFormat8bppIndexed);
  EXPECT_EQ(gif.Calls[0].position, 4);
  EXPECT_EQ(gif.Calls[1].image, gif.Image());
  EXPECT_EQ(gif.Calls[1].position, 4);
  // The fallback wrote GDI+'s own GIF of the unreduced image over the partial bytes. Wine's
  // encoder takes only indexed bitmaps and makes no readable GIF of it, which is why the
  // reduction is the path that must work.
  EXPECT_EQ(out.Bytes().substr(0, 4), "lead");
  EXPECT_EQ(out.Bytes().substr(4), EncodeImage(gif.Image(), ImageFormatGIF));
}

}  // namespace
