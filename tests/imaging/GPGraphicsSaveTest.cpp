// Saving pictures: the format each class writes, the kept bytes of GIF and metafile sources,
// the JPEG quality handed to the encoder, and the record round trip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/GPGraphics.h"
#include "platform/os/FileStream.h"
#include "tests/imaging/PictureFixtures.h"

using namespace Gdiplus;

namespace {

std::string Saved(TGraphic& picture) {
  TMemoryStream out;
  picture.SaveToStream(out);
  return out.Bytes();
}

const std::string& Jpeg() {
  static const std::string bytes =
      EncodedBitmap(6, 5, PixelFormat24bppRGB, ImageFormatJPEG, Gradient);
  return bytes;
}
const std::string& Png() {
  static const std::string bytes =
      EncodedBitmap(6, 5, PixelFormat32bppARGB, ImageFormatPNG, Gradient);
  return bytes;
}

// An enhanced metafile of one rectangle, as GDI writes it.
std::string Emf() {
  HDC dc = CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
  Rectangle(dc, 0, 0, 40, 20);
  HENHMETAFILE metafile = CloseEnhMetaFile(dc);
  std::string bytes(GetEnhMetaFileBits(metafile, 0, nullptr), '\0');
  GetEnhMetaFileBits(metafile, UINT(bytes.size()), reinterpret_cast<BYTE*>(bytes.data()));
  DeleteEnhMetaFile(metafile);
  return bytes;
}

using GPGraphicsSave = PictureTest;

TEST_F(GPGraphicsSave, EachClassSavesItsOwnFormatAndAPlainPictureTheFirstItDecoded) {
  TPNGImage png;
  Load(png, Jpeg());
  EXPECT_TRUE(FormatOfFile(Saved(png)) == ImageFormatPNG);
  TJPEGImage jpeg;
  Load(jpeg, Png());
  EXPECT_TRUE(FormatOfFile(Saved(jpeg)) == ImageFormatJPEG);
  TTIFImage tif;
  Load(tif, Jpeg());
  EXPECT_TRUE(FormatOfFile(Saved(tif)) == ImageFormatTIFF);

  TGPGraphic plain;
  Load(plain, Jpeg());
  EXPECT_TRUE(FormatOfFile(Saved(plain)) == ImageFormatJPEG);
  Load(plain, Png());
  EXPECT_TRUE(plain.ImageFormat() == ImageFormatPNG);
  EXPECT_TRUE(FormatOfFile(Saved(plain)) == ImageFormatJPEG);

  for (const GUID& format : {ImageFormatBMP, ImageFormatTIFF, ImageFormatPNG}) {
    TGPGraphic first;
    Load(first, EncodedBitmap(3, 2, PixelFormat24bppRGB, format));
    EXPECT_TRUE(FormatOfFile(Saved(first)) == format);
  }
}

TEST_F(GPGraphicsSave, SaveToFileWritesTheClasssFormat) {
  const auto path = std::filesystem::temp_directory_path() / "tarvelo-gpgraphics-save.out";
  std::filesystem::remove(path);
  {
    TTIFImage tif;
    Load(tif, Png());
    tif.SaveToFile(path.u16string());
  }
  TFileStream file(path.u16string(), TFileMode::OpenRead);
  std::string bytes(size_t(file.Size()), '\0');
  file.Read(bytes.data(), int32_t(bytes.size()));
  EXPECT_TRUE(FormatOfFile(bytes) == ImageFormatTIFF);
  TGPGraphic back;
  Load(back, bytes);
  EXPECT_EQ(back.Width(), 6);
}

TEST_F(GPGraphicsSave, EmptyPicturesSaveNothingAndTheirRecordReadsBackEmpty) {
  const auto path = std::filesystem::temp_directory_path() / "tarvelo-gpgraphics-empty.png";
  std::filesystem::remove(path);
  TGPGraphic plain;
  TJPEGImage jpeg;
  TPNGImage png;
  TGIFImage gif;
  TTIFImage tif;
  for (TGPGraphic* picture : std::vector<TGPGraphic*>{&plain, &jpeg, &png, &gif, &tif}) {
    SCOPED_TRACE(TextToUtf8(picture->ClassName()));
    EXPECT_EQ(Saved(*picture), "");
    picture->SaveToFile(path.u16string());
    EXPECT_FALSE(std::filesystem::exists(path));
    TMemoryStream record;
    picture->WriteData(record);
    EXPECT_EQ(record.Bytes(), LE32(0));
    record.SetPosition(0);
    TPNGImage back;
    Load(back, Png());
    back.ReadData(record);
    EXPECT_TRUE(back.Empty());
  }
}

TEST_F(GPGraphicsSave, WriteDataThenReadDataGivesTheSameSizeAndFormat) {
  TJPEGImage jpeg;
  TPNGImage png;
  TGIFImage gif;
  TTIFImage tif;
  TGPGraphic plain;
  struct Case {
    TGPGraphic* picture;
    GUID format;
    TPixelFormat pixels;
  } cases[] = {
      {&jpeg, ImageFormatJPEG, pf24bit}, {&png, ImageFormatPNG, pf32bit},
      {&gif, ImageFormatGIF, pf8bit},    {&tif, ImageFormatTIFF, pf32bit},
      {&plain, ImageFormatPNG, pf32bit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.picture->ClassName()));
    Load(*c.picture, Png());
    TMemoryStream record;
    c.picture->WriteData(record);
    ASSERT_GT(record.Size(), 4);
    EXPECT_EQ(record.Bytes().substr(0, 4), LE32(uint32_t(record.Size() - 4)));
    record.Write("next", 4);  // what follows in a layout
    record.SetPosition(0);
    std::unique_ptr<TGraphic> back = c.picture->GetClass().Create();
    back->ReadData(record);
    auto* read = static_cast<TGPGraphic*>(back.get());
    EXPECT_EQ(read->Width(), 6);
    EXPECT_EQ(read->Height(), 5);
    EXPECT_TRUE(read->ImageFormat() == c.format);
    EXPECT_EQ(read->PixelFormat(), c.pixels);
    EXPECT_EQ(record.Size() - record.Position(), 4);
  }
}

TEST_F(GPGraphicsSave, GifSourceBytesAreWrittenAgainUnchanged) {
  const std::string source = GifWithComment();
  TGIFImage gif;
  Load(gif, source);
  EXPECT_EQ(gif.Width(), 4);
  EXPECT_EQ(gif.PixelFormat(), pf8bit);
  // What an encoder makes of the decoded picture differs: the comment is gone.
  EXPECT_NE(EncodeImage(gif.Image(), ImageFormatGIF), source);
  EXPECT_EQ(Saved(gif), source);

  TMemoryStream record;
  gif.WriteData(record);
  EXPECT_EQ(record.Bytes(), LE32(uint32_t(source.size())) + source);

  // A plain picture takes the GIF format and so keeps the bytes too; a PNG picture encodes.
  TGPGraphic plain;
  Load(plain, source);
  EXPECT_EQ(Saved(plain), source);
  TPNGImage png;
  Load(png, source);
  const std::string asPng = Saved(png);
  EXPECT_TRUE(FormatOfFile(asPng) == ImageFormatPNG);

  // Copies share the data, the bytes with it.
  TGIFImage copy;
  copy.Assign(&gif);
  EXPECT_EQ(Saved(copy), source);

  // And to a file.
  const auto path = std::filesystem::temp_directory_path() / "tarvelo-gpgraphics-kept.gif";
  gif.SaveToFile(path.u16string());
  TFileStream file(path.u16string(), TFileMode::OpenRead);
  std::string written(size_t(file.Size()), '\0');
  file.Read(written.data(), int32_t(written.size()));
  EXPECT_EQ(written, source);
}

TEST_F(GPGraphicsSave, MetafileBytesAreKeptWhereNoEncoderExists) {
  const std::string source = Emf();
  TGPGraphic plain;
  Load(plain, source);
  ASSERT_FALSE(plain.Empty());
  EXPECT_TRUE(plain.ImageFormat() == ImageFormatEMF);
  EXPECT_EQ(Saved(plain), source);
  // In a format of its own choosing the metafile must be encoded, and GDI+ fails that here:
  // the failure reaches the caller.
  TPNGImage png;
  Load(png, source);
  TMemoryStream out;
  EXPECT_THROW(png.SaveToStream(out), EGdiPlusError);
}

TEST_F(GPGraphicsSave, AFormatWithoutAnEncoderFailsWithTheStatus) {
  // A blank bitmap of a plain picture: the icon saver's own format has no encoder.
  TGPGraphic plain;
  plain.SetSize(2, 2);
  TMemoryStream out;
  try {
    plain.SaveAsIcon(&out, u"");
    FAIL() << "no error";
  } catch (const EGdiPlusError& e) {
    EXPECT_EQ(e.ErrorStatus, UnknownImageFormat);
  }
  EXPECT_EQ(out.Size(), 0);
}

// Sees what every save hands to the encoder.
template <class T>
class TObserved : public T {
 public:
  struct TCall {
    GpImage* image;
    GUID format;
    bool hasParameters;
    EncoderParameter parameter;
    ULONG value;
  };
  std::vector<TCall> Calls;

 protected:
  void SaveImage(GpImage* Image, const GUID& Format, const EncoderParameters* Parameters,
                 TStream* Stream, const std::u16string& FileName) override {
    TCall call{Image, Format, Parameters != nullptr, {}, 0};
    if (Parameters) {
      EXPECT_EQ(Parameters->Count, 1u);
      call.parameter = Parameters->Parameter[0];
      call.value = *static_cast<const ULONG*>(Parameters->Parameter[0].Value);
    }
    Calls.push_back(call);
    T::SaveImage(Image, Format, Parameters, Stream, FileName);
  }
};

TEST_F(GPGraphicsSave, JpegQualityReachesTheEncoder) {
  TObserved<TJPEGImage> jpeg;
  Load(jpeg, Png());
  const std::string saved = Saved(jpeg);
  EXPECT_TRUE(FormatOfFile(saved) == ImageFormatJPEG);
  ASSERT_EQ(jpeg.Calls.size(), 1u);
  const auto& call = jpeg.Calls[0];
  EXPECT_TRUE(call.format == ImageFormatJPEG);
  ASSERT_TRUE(call.hasParameters);
  EXPECT_TRUE(call.parameter.Guid == EncoderQuality);
  EXPECT_EQ(call.parameter.Type, ULONG(EncoderParameterValueTypeLong));
  EXPECT_EQ(call.parameter.NumberOfValues, 1u);
  EXPECT_EQ(call.value, 90u);

  jpeg.SetJPEGQuality(40);
  TMemoryStream out;
  jpeg.SaveAsJPEG(&out, u"");
  ASSERT_EQ(jpeg.Calls.size(), 2u);
  EXPECT_EQ(jpeg.Calls[1].value, 40u);
  EXPECT_TRUE(FormatOfFile(out.Bytes()) == ImageFormatJPEG);
}

TEST_F(GPGraphicsSave, OtherFormatsAndAnUnsetQualityPassNoParameters) {
  // The JPEG saver of a PNG picture writes PNG, without the quality.
  TObserved<TPNGImage> png;
  Load(png, Jpeg());
  TMemoryStream out;
  png.SaveAsJPEG(&out, u"");
  ASSERT_EQ(png.Calls.size(), 1u);
  EXPECT_TRUE(png.Calls[0].format == ImageFormatPNG);
  EXPECT_FALSE(png.Calls[0].hasParameters);

  // A plain picture that decoded a JPEG saves JPEG; its quality is not set, and a quality of 0
  // would ruin the picture, so the encoder's own default is left to it.
  TObserved<TGPGraphic> plain;
  Load(plain, Jpeg());
  EXPECT_EQ(plain.JPEGQuality(), 0);
  const std::string saved = Saved(plain);
  ASSERT_EQ(plain.Calls.size(), 1u);
  EXPECT_TRUE(plain.Calls[0].format == ImageFormatJPEG);
  EXPECT_FALSE(plain.Calls[0].hasParameters);
  EXPECT_TRUE(FormatOfFile(saved) == ImageFormatJPEG);
  plain.SetJPEGQuality(75);
  Saved(plain);
  ASSERT_EQ(plain.Calls.size(), 2u);
  EXPECT_EQ(plain.Calls[1].value, 75u);
}

}  // namespace
