// Reading pictures: the banner's layout record, the picture record, decoding and measuring,
// the registration, and input that must be refused without harm.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/GPGraphics.h"
#include "platform/os/FileStream.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Picture.h"
#include "tests/imaging/PictureFixtures.h"

using namespace Gdiplus;

namespace {

// The banner is painted with Gradient, so a test can work out the expected colour of a pixel from
// its coordinates instead of storing a reference image.
std::string BannerPng() {
  return EncodedBitmap(600, 326, PixelFormat24bppRGB, ImageFormatPNG, Gradient);
}

using GPGraphicsRead = PictureTest;

TEST_F(GPGraphicsRead, BannerRecordReadsBackByClassNameAndDrawsAtTheTopLeft) {
  // In the record below, the byte 0x09 is the length of the name TPNGImage, nine letters. The hex
  // escape ends there because T is not a hex digit; a name starting with A to F would be swallowed
  // into it.
  const std::string png = BannerPng();
  // As the window layout stores it: the class name, the count, the PNG file.
  const std::string record = std::string("\x09TPNGImage") + LE32(uint32_t(png.size())) + png;
  TMemoryStream layout = StreamOf(record);
  TPicture picture;
  picture.ReadData(layout);
  // Reading must use up the whole record, since in a layout the next property starts right behind
  // it.
  EXPECT_EQ(layout.Position(), layout.Size());
  ASSERT_NE(picture.Graphic(), nullptr);
  // Classes are compared by the address of their Class object. This has to be an assertion that
  // stops the test, because the downcast that follows is valid only for a TPNGImage.
  ASSERT_EQ(&picture.Graphic()->GetClass(), &TPNGImage::Class);
  auto* banner = static_cast<TPNGImage*>(picture.Graphic());
  EXPECT_EQ(banner->Width(), 600);
  EXPECT_EQ(banner->Height(), 326);
  EXPECT_EQ(banner->PixelFormat(), pf24bit);

  // The image control: 602 x 327, white, the picture at its natural size at the top left.
  TBitmap control;
  // The rows are filled below through a uint32_t pointer, which needs four bytes per pixel, so the
  // format is set before any row is touched.
  control.SetPixelFormat(pf32bit);
  control.SetSize(602, 327);
  // Each row is fetched through ScanLine, so the fill does not depend on the order or spacing of
  // rows in memory.
  for (int y = 0; y < 327; ++y)
    std::fill_n(reinterpret_cast<uint32_t*>(control.ScanLine(y)), 602, 0xFFFFFF);
  control.Canvas().Draw(0, 0, *banner);
  // These are the four corners and the centre of the picture. The last column is 599 and the last
  // row 325, so a drawing that was shifted, scaled or flipped would miss some of these colours.
  for (auto [x, y] : {std::pair{0, 0}, {599, 0}, {0, 325}, {599, 325}, {300, 163}}) {
    EXPECT_EQ(Rgb(control, x, y), Gradient(x, y) & 0xFFFFFF) << x << "," << y;
  }
  // Column 600 and row 326 are the first ones outside the picture but still inside the 602 x 327
  // control. They must stay white, which shows that the picture was not stretched to fill it.
  EXPECT_EQ(Rgb(control, 600, 10), 0xFFFFFFu);
  EXPECT_EQ(Rgb(control, 10, 326), 0xFFFFFFu);

  // Written back, the record starts with the same name and a count that covers the rest.
  TMemoryStream written;
  picture.WriteData(written);
  const std::string& bytes = written.Bytes();
  // The prefix is 14 bytes: one for the length, nine for the name and four for the count. The test
  // stops here on anything shorter, because the substr calls below throw when they start beyond
  // the end.
  ASSERT_GT(bytes.size(), 14u);
  EXPECT_EQ(bytes.substr(0, 10), "\x09TPNGImage");
  EXPECT_EQ(bytes.substr(10, 4), LE32(uint32_t(bytes.size() - 14)));
  EXPECT_TRUE(FormatOfFile(bytes.substr(14)) == ImageFormatPNG);
}

// A count of 0 is ambiguous: with bytes behind it, it means that the picture runs to the end of
// the stream, and with nothing behind it, it means an empty picture. This test covers the first
// meaning.
TEST_F(GPGraphicsRead, ReadDataWithACountOfZeroReadsTheRestOfTheStream) {
  const std::string png = EncodedBitmap(5, 4, PixelFormat24bppRGB, ImageFormatPNG);
  TMemoryStream stream = StreamOf(LE32(0) + png);
  TPNGImage picture;
  picture.ReadData(stream);
  EXPECT_EQ(picture.Width(), 5);
  EXPECT_EQ(picture.Height(), 4);
  EXPECT_EQ(stream.Position(), stream.Size());

  // A count that is not 0 reads that many bytes and no more.
  TMemoryStream counted = StreamOf(LE32(uint32_t(png.size())) + png + "after");
  TPNGImage other;
  other.ReadData(counted);
  EXPECT_EQ(other.Width(), 5);
  // The position ends after the four count bytes and the PNG, leaving the five bytes of "after"
  // for the next reader.
  EXPECT_EQ(counted.Position(), int64_t(4 + png.size()));
}

TEST_F(GPGraphicsRead, MeasuresDecodedPictures) {
  struct Case {
    const char* name;
    PixelFormat format;
    GUID file;
    TPixelFormat expected;
  } cases[] = {
      {"24-bit PNG", PixelFormat24bppRGB, ImageFormatPNG, pf24bit},
      {"32-bit ARGB PNG", PixelFormat32bppARGB, ImageFormatPNG, pf32bit},
      {"8-bit BMP", PixelFormat8bppIndexed, ImageFormatBMP, pf8bit},
      {"4-bit BMP", PixelFormat4bppIndexed, ImageFormatBMP, pf4bit},
      {"1-bit BMP", PixelFormat1bppIndexed, ImageFormatBMP, pf1bit},
      {"5-5-5 BMP", PixelFormat16bppRGB555, ImageFormatBMP, pf16bit},
      {"JPEG", PixelFormat24bppRGB, ImageFormatJPEG, pf24bit},
      {"TIFF", PixelFormat24bppRGB, ImageFormatTIFF, pf24bit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream = StreamOf(EncodedBitmap(7, 3, c.format, c.file));
    TGPGraphic picture;
    int changes = 0;
    // The handler is attached before loading, so it counts the signals of that load. Picture and
    // counter are new for every case, so counts do not add up across formats.
    picture.OnChange = [&](TObject*) { ++changes; };
    picture.LoadFromStream(stream);
    EXPECT_EQ(picture.Width(), 7);
    EXPECT_EQ(picture.Height(), 3);
    EXPECT_EQ(picture.PixelFormat(), c.expected);
    // A plain picture takes the format of what it decoded.
    EXPECT_TRUE(picture.RawFormat() == c.file);
    EXPECT_TRUE(picture.ImageFormat() == c.file);
    // Showing the first frame signals the change once.
    EXPECT_EQ(changes, 1);
  }
}

// Exposes the measuring step, to run it over images of every GDI+ pixel format.
class TMeasured : public TGPGraphic {
 public:
  using TGPGraphic::UpdateImageInfo;
};

TEST_F(GPGraphicsRead, PixelFormatsMapOntoThePlatformsFormats) {
  // Several GDI+ formats fall onto one platform format: the four 16-bit ones become pf16bit, the
  // three 32-bit ones become pf32bit with or without alpha, and 48 and 64 bits per pixel become
  // pfCustom.
  struct Case {
    PixelFormat gdiplus;
    TPixelFormat platform;
  } cases[] = {
      {PixelFormat1bppIndexed, pf1bit},     {PixelFormat4bppIndexed, pf4bit},
      {PixelFormat8bppIndexed, pf8bit},     {PixelFormat16bppRGB555, pf16bit},
      {PixelFormat16bppRGB565, pf16bit},    {PixelFormat16bppARGB1555, pf16bit},
      {PixelFormat16bppGrayScale, pf16bit}, {PixelFormat24bppRGB, pf24bit},
      {PixelFormat32bppRGB, pf32bit},       {PixelFormat32bppARGB, pf32bit},
      {PixelFormat32bppPARGB, pf32bit},     {PixelFormat48bppRGB, pfCustom},
      {PixelFormat64bppARGB, pfCustom},     {PixelFormat64bppPARGB, pfCustom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gdiplus);
    TMeasured picture;
    GpBitmap* made = nullptr;
    // With a null pixel pointer and a stride of 0, GDI+ allocates the pixel memory itself, so
    // there is no buffer here that must outlive the bitmap.
    if (DllExports::GdipCreateBitmapFromScan0(2, 2, 0, c.gdiplus, nullptr, &made) != Ok) {
      continue;  // a format this GDI+ cannot make (16-bit grey)
    }
    // The picture's data takes ownership of the bitmap. Putting it there directly bypasses
    // loading, so the size and format have to be measured by the explicit call on the next line.
    picture.ImageData()->Image.reset(made);
    picture.UpdateImageInfo();
    EXPECT_EQ(picture.PixelFormat(), c.platform);
    EXPECT_EQ(picture.Width(), 2);
  }
  // Measuring without an image gives pfDevice and a width of 0. That differs from a newly made
  // picture that was never measured, which reports pf32bit.
  TMeasured empty;
  empty.UpdateImageInfo();
  EXPECT_EQ(empty.PixelFormat(), pfDevice);
  EXPECT_EQ(empty.Width(), 0);
}

TEST_F(GPGraphicsRead, SubclassesKeepTheirFormatAndReadAnyFormat) {
  TMemoryStream stream = StreamOf(EncodedBitmap(3, 3, PixelFormat24bppRGB, ImageFormatJPEG));
  TPNGImage png;
  png.LoadFromStream(stream);
  EXPECT_EQ(png.Width(), 3);
  // The two formats answer different questions: RawFormat is the one the class stands for and
  // saves in, while ImageFormat is the one the loaded bytes were in. Here a PNG picture holds a
  // decoded JPEG.
  EXPECT_TRUE(png.RawFormat() == ImageFormatPNG);
  EXPECT_TRUE(png.ImageFormat() == ImageFormatJPEG);
  TJPEGImage jpeg;
  EXPECT_TRUE(jpeg.RawFormat() == ImageFormatJPEG);
  EXPECT_EQ(jpeg.JPEGQuality(), 90);
  // A quality of 0 means unset; only the JPEG class starts with a value.
  EXPECT_EQ(png.JPEGQuality(), 0);
  EXPECT_TRUE(TGIFImage().RawFormat() == ImageFormatGIF);
  EXPECT_TRUE(TTIFImage().RawFormat() == ImageFormatTIFF);
  EXPECT_TRUE(TGPGraphic().RawFormat() == kImageFormatUndefined);
  EXPECT_EQ(TGPGraphic().PixelFormat(), pf32bit);
}

TEST_F(GPGraphicsRead, LoadsFilesAndKeepsTheBytesOfGifFiles) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto png = dir / "tarvelo-gpgraphics-read.png";
  const auto gif = dir / "tarvelo-gpgraphics-read.gif";
  {
    // The inner block closes both streams before the files are opened again for reading.
    TFileStream f(png.u16string(), TFileMode::Create);
    const std::string bytes = EncodedBitmap(9, 2, PixelFormat32bppARGB, ImageFormatPNG);
    f.Write(bytes.data(), int32_t(bytes.size()));
    TFileStream g(gif.u16string(), TFileMode::Create);
    const std::string gifBytes = GifWithComment();
    g.Write(gifBytes.data(), int32_t(gifBytes.size()));
  }
  {
    TPicture picture;
    picture.LoadFromFile(png.u16string());
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_EQ(&picture.Graphic()->GetClass(), &TPNGImage::Class);
    EXPECT_EQ(picture.Width(), 9);
    // A PNG file's bytes are not kept after decoding, whereas the GIF below keeps its file byte
    // for byte, so that it can be saved again unchanged.
    EXPECT_TRUE(static_cast<TGPGraphic*>(picture.Graphic())->ImageData()->SourceBytes.empty());

    TGIFImage fromFile;
    fromFile.LoadFromFile(gif.u16string());
    EXPECT_EQ(fromFile.Width(), 4);
    EXPECT_EQ(fromFile.ImageData()->SourceBytes, GifWithComment());
  }
  // GDI+ holds a file open while an image decoded from it lives, so the files go only now.
  std::filesystem::remove(png);
  std::filesystem::remove(gif);

  // A missing file fails on opening, before any decoding, so the error is EFOpenError and not
  // EGdiPlusError.
  TGPGraphic missing;
  EXPECT_THROW(missing.LoadFromFile((dir / "tarvelo-no-such-picture.png").u16string()),
               EFOpenError);
}

TEST_F(GPGraphicsRead, RefusesBadPicturesAndIsLeftEmpty) {
  const std::string png = EncodedBitmap(4, 4, PixelFormat24bppRGB, ImageFormatPNG);
  // The header's width and height are big-endian at 16 and 20.
  auto claiming = [&](uint32_t w, uint32_t h) {
    std::string bytes = png;
    for (int i = 0; i < 4; ++i) {
      // The shift picks the highest byte first: 12000 is 0x2EE0, so the four bytes become 00 00 2E
      // E0. The header's checksum is not recomputed, so the size must be refused whether or not
      // the checksum fits.
      bytes[16 + i] = char(w >> (24 - 8 * i));
      bytes[20 + i] = char(h >> (24 - 8 * i));
    }
    return bytes;
  };
  // A GIF of a 1 x 1 screen with one frame that claims 60000 x 60000.
  const std::string hugeFrame = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
                                std::string(",\0\0\0\0\x60\xEA\x60\xEA\0\x02\x02\x4C\x01\0;", 17);
  // A PNG's signature and header chunk take 33 bytes. Cutting at 40 therefore ends inside the next
  // chunk's length and type, and overwriting from 41 on leaves those intact but ruins what
  // follows.
  struct Case {
    const char* name;
    std::string bytes;
    // True where the claimed dimensions must cause the refusal, not the broken data. 12000 x 12000
    // is already 144 million pixels, and a width of 4294967295 does not fit a signed 32-bit
    // integer even with a single row.
    bool refusedBySize;
  } cases[] = {
      {"nothing", "", false},
      {"not a picture", "garbage, garbage and more garbage", false},
      {"truncated PNG", png.substr(0, 40), false},
      {"corrupt PNG data", png.substr(0, 41) + std::string(png.size() - 41, '\x5A'), false},
      {"PNG claiming 100000 x 100000", claiming(100000, 100000), true},
      {"PNG claiming 12000 x 12000", claiming(12000, 12000), true},
      {"PNG claiming 4294967295 x 1", claiming(0xFFFFFFFF, 1), true},
      {"GIF frame of 60000 x 60000", hugeFrame, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream good = StreamOf(png);
    TPNGImage picture;
    // A good picture is loaded first, so that the checks after the failure prove that the old
    // content was dropped, not that there was never any.
    picture.LoadFromStream(good);
    TPNGImage sharer;
    sharer.Assign(&picture);

    TMemoryStream bad = StreamOf(c.bytes);
    // The error is caught by hand because its status and message are examined too. ADD_FAILURE
    // records a missing error without leaving the test, so the checks on the emptied picture still
    // run.
    try {
      picture.LoadFromStream(bad);
      ADD_FAILURE() << "no error";
    } catch (const EGdiPlusError& e) {
      EXPECT_NE(e.ErrorStatus, Ok);
      EXPECT_NE(e.Message.find(u"GDI+ status"), std::u16string::npos);
      if (c.refusedBySize) {
        EXPECT_EQ(e.ErrorStatus, OutOfMemory);
        // Calling rfind with position 0 can match only at the start, so this tests the beginning
        // of the message.
        EXPECT_EQ(e.Message.rfind(u"Picture of ", 0), 0u) << TextToUtf8(e.Message);
      }
    }
    EXPECT_TRUE(picture.Empty());
    EXPECT_EQ(picture.Width(), 0);
    EXPECT_EQ(picture.Height(), 0);
    // The copy that shared the old data keeps it.
    EXPECT_EQ(sharer.Width(), 4);
    EXPECT_FALSE(sharer.Empty());

    // The same bytes as a record (whose count of 0 with nothing after is an empty picture).
    if (c.bytes.empty()) continue;
    // The count matches the bytes here, so the record itself is well formed and the error comes
    // from decoding: EGdiPlusError, not the EInvalidGraphic of a count that does not fit.
    TMemoryStream record = StreamOf(LE32(uint32_t(c.bytes.size())) + c.bytes);
    TPNGImage fromRecord;
    EXPECT_THROW(fromRecord.ReadData(record), EGdiPlusError);
    EXPECT_TRUE(fromRecord.Empty());
  }
}

TEST_F(GPGraphicsRead, RefusesRecordsWhoseCountDoesNotFit) {
  const std::string png = EncodedBitmap(4, 4, PixelFormat24bppRGB, ImageFormatPNG);
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"count cut short", std::string("\x10\x00", 2)},
      {"count beyond the stream", LE32(uint32_t(png.size()) + 1) + png},
      {"count of 2 GB and four bytes", LE32(0x7FFFFFFF) + "abcd"},
      {"negative count", LE32(0xFFFFFFFE) + png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases hold two of the four count bytes, a count one larger than the data, 2147483647
    // with four bytes present, and 0xFFFFFFFE, which is -2 as a signed number. Each must be
    // refused as an invalid record.
    TMemoryStream stream = StreamOf(c.record);
    TPNGImage picture;
    EXPECT_THROW(picture.ReadData(stream), EInvalidGraphic);
    EXPECT_TRUE(picture.Empty());
  }
}

TEST_F(GPGraphicsRead, RegistersTheFourClassesInOrderAndUnregistersThemAtShutDown) {
  std::vector<std::u16string> seen;
  for (const TFileFormat& f : TPicture::FileFormats()) {
    seen.push_back(f.Extension + u" " + f.Description + u" " + f.GraphicClass->Name);
  }
  // The vectors are compared element by element, so the order of registration counts as well as
  // the content. The platform's own bitmap format comes first.
  const std::vector<std::u16string> expected = {u"bmp Bitmaps TBitmap",
                                                u"jfif JPEG Image File TJPEGImage",
                                                u"jpeg JPEG Image File TJPEGImage",
                                                u"jpg JPEG Image File TJPEGImage",
                                                u"png Portable Network Graphics TPNGImage",
                                                u"gif GIF CompuServe GIF TGIFImage",
                                                u"tif Tag Image File Format TTIFImage",
                                                u"tiff Tag Image File Format TTIFImage"};
  EXPECT_EQ(seen, expected);
  // The base class is not registered, so its name cannot be looked up to create a picture from a
  // layout record.
  EXPECT_EQ(TPicture::FindGraphicClass(u"TGPGraphic"), nullptr);
  // The lookup by extension ignores case: the format is registered as jpg and found as JPG.
  EXPECT_EQ(TPicture::FindFileFormat(u"JPG"), &TJPEGImage::Class);
}

// Without a fixture: the program's start-up and shut-down as they happen.
TEST(GPGraphicsRegistration, ShutDownUnregistersEveryClass) {
  const char16_t* const names[] = {u"TJPEGImage", u"TPNGImage", u"TGIFImage", u"TTIFImage"};
  // Nothing may be registered before the session starts, so this also fails if an earlier test
  // left a session open.
  for (const char16_t* name : names) EXPECT_EQ(TPicture::FindGraphicClass(name), nullptr);
  {
    // Registration lasts as long as this object; the end of the enclosing block is the shut-down
    // that the checks below it examine.
    TGPGraphicsSession start;
    { TGPGraphicsSession nested; }
    // An inner session's end leaves the outer one's registration.
    for (const char16_t* name : names) {
      EXPECT_NE(TPicture::FindGraphicClass(name), nullptr) << TextToUtf8(name);
    }
  }
  for (const char16_t* name : names) {
    EXPECT_EQ(TPicture::FindGraphicClass(name), nullptr) << TextToUtf8(name);
  }
  for (const char16_t* ext : {u"jfif", u"jpeg", u"jpg", u"png", u"gif", u"tif", u"tiff"}) {
    EXPECT_EQ(TPicture::FindFileFormat(ext), nullptr) << TextToUtf8(ext);
  }
  // The bitmap format does not belong to the session and outlasts it.
  EXPECT_EQ(TPicture::FindFileFormat(u"bmp"), &TBitmap::Class);

  // A layout record of a class no longer registered cannot be read back.
  TMemoryStream record = StreamOf(std::string("\x09TPNGImage") + LE32(0));
  // A count of 0 is valid for an empty picture, so the unknown class name is what makes this
  // record fail.
  TPicture picture;
  EXPECT_THROW(picture.ReadData(record), EInvalidGraphic);
}

}  // namespace
