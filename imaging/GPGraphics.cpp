/*
 * Loads, holds, draws and saves pictures through the GDI+ flat API, for a general graphic class
 * and its JPEG, PNG, GIF and TIFF variants. A load checks the announced pixel count, lets GDI+
 * decode, and ends in InstallImage, which stores the image in a reference-counted data block and
 * reads its sizes and formats. Assign between graphics shares that block, so code that changes the
 * picture first takes a block of its own through NewImageData or Unshare. Saves run from
 * SaveByFormat through a SaveAs method to SaveImage, which writes back the original bytes if they
 * were kept and otherwise encodes. Failed GDI+ calls become exceptions through CheckStatus, and
 * Draw swallows those of its drawing. The file formats stay registered with TPicture while at
 * least one TGPGraphicsSession is alive.
 */
#include "imaging/GPGraphics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/PictureSize.h"
#include "imaging/Quantizer.h"
#include "imaging/QuantizerGdiPlus.h"
#include "platform/os/FileStream.h"
#include "platform/os/Text.h"
#include "platform/ui/GdiObject.h"
#include "platform/ui/Picture.h"

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

const char16_t kJPEGDescription[] = u"JPEG Image File";
const char16_t kPNGDescription[] = u"Portable Network Graphics";
const char16_t kGIFDescription[] = u"GIF CompuServe GIF";
const char16_t kTIFDescription[] = u"Tag Image File Format";

// Each descriptor pairs a class name with the function that creates an object of it.
// RegisterGPGraphics hands the descriptors of the four variants to TPicture; this general one is
// not tied to a file extension there.
const TGraphicClass TGPGraphic::Class{u"TGPGraphic", &CreateGraphic<TGPGraphic>};
const TGraphicClass TJPEGImage::Class{u"TJPEGImage", &CreateGraphic<TJPEGImage>};
const TGraphicClass TPNGImage::Class{u"TPNGImage", &CreateGraphic<TPNGImage>};
const TGraphicClass TGIFImage::Class{u"TGIFImage", &CreateGraphic<TGIFImage>};
const TGraphicClass TTIFImage::Class{u"TTIFImage", &CreateGraphic<TTIFImage>};

namespace {

const char16_t kCannotChangeSize[] = u"Cannot change the size of This image type";

// Several GDI+ formats share one result, so the mapping cannot be undone exactly: a 565 bitmap
// becomes pf16bit, which ToGdiPlus turns into 555. Formats without a case, such as 48 or 64 bits
// per pixel, give pfCustom.
TPixelFormat FromGdiPlus(PixelFormat Format) {
  switch (Format) {
    case PixelFormat1bppIndexed:
      return pf1bit;
    case PixelFormat4bppIndexed:
      return pf4bit;
    case PixelFormat8bppIndexed:
      return pf8bit;
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat16bppARGB1555:
    case PixelFormat16bppGrayScale:
      return pf16bit;
    case PixelFormat24bppRGB:
      return pf24bit;
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
      return pf32bit;
    default:
      return pfCustom;
  }
}

// Used for new blank bitmaps. pfDevice has no case and would give PixelFormatUndefined, so
// CreateBlankBitmap returns before it gets here with that value.
PixelFormat ToGdiPlus(TPixelFormat Format) {
  switch (Format) {
    case pf1bit:
      return PixelFormat1bppIndexed;
    case pf4bit:
      return PixelFormat4bppIndexed;
    case pf8bit:
      return PixelFormat8bppIndexed;
    case pf15bit:
    case pf16bit:
      return PixelFormat16bppRGB555;
    case pf24bit:
      return PixelFormat24bppRGB;
    case pf32bit:
      return PixelFormat32bppARGB;
    case pfCustom:
      return PixelFormat48bppRGB;
    default:
      return PixelFormatUndefined;
  }
}

// This is the format the image was decoded from, which may differ from FRawFormat, the format a
// graphic is saved in.
GUID RawFormatOf(GpImage* Image) {
  GUID format;
  CheckStatus(GdipGetImageRawFormat(Image, &format), u"GdipGetImageRawFormat");
  return format;
}

// The formats whose encoded bytes GDI+ on Windows keeps with the image.
bool KeepsSourceBytes(const GUID& Format) {
  // The answer decides whether InstallImage fetches the source bytes. With them SaveImage can
  // write a GIF back unchanged, with all its frames, instead of encoding it again.
  return Format == ImageFormatGIF || Format == ImageFormatWMF || Format == ImageFormatEMF;
}

// Stream.Write takes a 32-bit count and may accept less than it was given, so the bytes go out in
// pieces of at most 1 MiB and the view moves on by what was really written: 2.5 MiB takes at least
// three calls. A result of 0 or less throws, or the loop would never end.
void WriteAll(TStream& Stream, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const auto count = static_cast<int32_t>(std::min<size_t>(Bytes.size(), 1 << 20));
    const int32_t n = Stream.Write(Bytes.data(), count);
    if (n <= 0) throw EStreamError(u"Stream write error");
    Bytes.remove_prefix(n);
  }
}

// Count bytes (0: all that is left) into Data, or EInvalidGraphic when the stream ends first.
// Read in pieces, so that a count that lies allocates no more than the stream holds.
void CopyBytes(TStream& Stream, int32_t Count, TMemoryStream& Data) {
  std::vector<uint8_t> piece(64 * 1024);
  int64_t left = Count;
  // With a Count of 0 the loop runs until Read returns nothing; left then goes negative and is not
  // looked at. With a positive Count it ends as soon as left reaches 0, so bytes after the picture
  // stay in the stream.
  while (Count == 0 || left > 0) {
    const auto want =
        static_cast<int32_t>(Count == 0 ? piece.size() : std::min<int64_t>(left, piece.size()));
    const int32_t n = Stream.Read(piece.data(), want);
    if (n <= 0) break;
    Data.Write(piece.data(), n);
    left -= n;
  }
  if (Count != 0 && left > 0) {
    throw EInvalidGraphic(u"Picture data is cut short: " + IntToText(Count) +
                          u" bytes announced, " + IntToText(Count - left) + u" found");
  }
  // The writes left the position at the end; the size check that follows in LoadImage has to start
  // from the first byte.
  Data.SetPosition(0);
}

// Refuses a picture of more pixels than we decode, before anything allocates them.
void CheckSize(int64_t Width, int64_t Height) {
  // The limit is inclusive: a picture of exactly kMaxGraphicPixels passes.
  if (Width * Height <= kMaxGraphicPixels) return;
  throw EGdiPlusError(OutOfMemory, u"Picture of " + IntToText(Width) + u" x " + IntToText(Height) +
                                       u" pixels, more than " + IntToText(kMaxGraphicPixels));
}

// Refuses a picture whose headers announce more pixels than we decode. Formats the check does
// not know are left to GDI+, and the decoded size is checked again.
void CheckAnnouncedSize(TStream& Stream) {
  const TPictureSize size = FindPictureSize(Stream);
  CheckSize(size.Width, size.Height);
}

// The rounded quotient of A x B / C in 64 bits, halves away from zero, within 32 bits.
int32_t MulDivRound(int64_t A, int64_t B, int64_t C) {
  const int64_t product = A * B;
  int64_t quotient = product / C;
  const int64_t remainder = product % C;
  // Division truncates towards zero, so a remainder of half the divisor or more moves the quotient
  // one step away from zero. 3 x 96 / 64 gives 4 with remainder 32, and 2 x 32 >= 64 makes it 5;
  // -5 / 2 gives -2 with remainder -1 and becomes -3. C must not be 0.
  if (2 * std::llabs(remainder) >= std::llabs(C)) quotient += (product < 0) == (C < 0) ? 1 : -1;
  return static_cast<int32_t>(std::clamp<int64_t>(quotient, INT32_MIN, INT32_MAX));
}

// Values above INT32_MAX would turn negative in a plain cast.
int32_t Clamp32(UINT Value) { return static_cast<int32_t>(std::min<UINT>(Value, INT32_MAX)); }

// A 32-bit ARGB copy of the image in which pixels of exactly Color have alpha 0. Icons keep
// their own transparency and are returned as they are.
GpImagePtr WithTransparentColor(GpImagePtr Image, TColor Color) {
  if (RawFormatOf(Image.get()) == ImageFormatIcon) return Image;
  UINT width = 0, height = 0;
  CheckStatus(GdipGetImageWidth(Image.get(), &width), u"GdipGetImageWidth");
  CheckStatus(GdipGetImageHeight(Image.get(), &height), u"GdipGetImageHeight");
  GpBitmap* made = nullptr;
  // With no pixel pointer and a stride of 0, GDI+ allocates the pixels itself.
  CheckStatus(GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &made),
              u"GdipCreateBitmapFromScan0");
  GpImagePtr copy(made);
  GpGraphics* graphics = nullptr;
  CheckStatus(GdipGetImageGraphicsContext(copy.get(), &graphics), u"GdipGetImageGraphicsContext");
  GpGraphicsPtr surface(graphics);
  // Every pixel starts as white with alpha 0. Those that the colour key leaves out of the drawing
  // below keep this value, which is what makes them transparent.
  CheckStatus(GdipGraphicsClear(graphics, 0x00FFFFFF), u"GdipGraphicsClear");
  GpImageAttributes* attributes = nullptr;
  CheckStatus(GdipCreateImageAttributes(&attributes), u"GdipCreateImageAttributes");
  GpImageAttributesPtr keys(attributes);
  // TColor holds red in the low byte, ARGB holds blue there, so the two swap places and green
  // stays: 0x00C08040 becomes 0xFF4080C0.
  const ARGB key = 0xFF000000u | (Color & 0xFF) << 16 | (Color & 0xFF00) | (Color >> 16 & 0xFF);
  // The same key as lower and upper bound limits the match to that single colour.
  CheckStatus(GdipSetImageAttributesColorKeys(attributes, ColorAdjustTypeDefault, TRUE, key, key),
              u"GdipSetImageAttributesColorKeys");
  const INT w = static_cast<INT>(width), h = static_cast<INT>(height);
  // Both rectangles have the same size and the source is measured in pixels, so the image is
  // copied one to one whatever resolution it states.
  CheckStatus(GdipDrawImageRectRectI(graphics, Image.get(), 0, 0, w, h, 0, 0, w, h, UnitPixel,
                                     attributes, nullptr, nullptr),
              u"GdipDrawImageRectRectI");
  return copy;
}

}  // namespace

// Construction and the shared data.

TGPGraphic::TGPGraphic() : FRawFormat(kImageFormatUndefined) { NewImageData(); }

// Gives up this graphic's reference only; a block shared through Assign stays with its other
// holders.
TGPGraphic::~TGPGraphic() { FImageData->Release(); }

// Detaches from the current block and starts an empty one with a reference count of 1. Other
// graphics that share the old block keep their picture, which is why loads call this instead of
// clearing the block in place.
void TGPGraphic::NewImageData() {
  if (FImageData) FImageData->Release();
  FImageData = new TGPImageData;
  FImageData->Reference();
}

// Makes the block private before it is changed in place. Only the sizes are carried over, not the
// image or its source bytes; SetSize, the caller, has already refused a graphic that is not empty.
void TGPGraphic::Unshare() {
  if (FImageData->RefCount() == 1) return;
  auto* own = new TGPImageData;
  own->Reference();
  own->Width = FImageData->Width;
  own->Height = FImageData->Height;
  FImageData->Release();
  FImageData = own;
}

GUID TGPGraphic::ImageFormat() const {
  return Image() ? RawFormatOf(Image()) : kImageFormatUndefined;
}

TJPEGImage::TJPEGImage() {
  // Because the format is set from the start, UpdateImageInfo does not replace it on a load. A GIF
  // loaded into a TJPEGImage is therefore saved as JPEG; the other variants work the same way.
  FRawFormat = ImageFormatJPEG;
  FJPEGQuality = 90;
}
TPNGImage::TPNGImage() { FRawFormat = ImageFormatPNG; }
TGIFImage::TGIFImage() { FRawFormat = ImageFormatGIF; }
TTIFImage::TTIFImage() { FRawFormat = ImageFormatTIFF; }

// Reading.

void TGPGraphic::LoadFromStream(TStream& Stream) {
  const int64_t left = Stream.Size() - Stream.Position();
  if (left > INT32_MAX) throw EInvalidGraphic(u"Picture data of more than 2 GB");
  // A position at or past the end gives 0, which CopyBytes takes as "read until the end" and so
  // finds no bytes.
  LoadImage(Stream, static_cast<int32_t>(std::max<int64_t>(left, 0)));
}

void TGPGraphic::ReadData(TStream& Stream) {
  uint8_t count[4];
  if (Stream.Read(count, 4) != 4) throw EInvalidGraphic(u"Picture data is cut short");
  // The count is stored low byte first, as WriteData writes it: 2C 01 00 00 is 300. It is put
  // together unsigned, so a top bit that is set gives a negative n, which LoadImage refuses.
  const auto n = static_cast<int32_t>(uint32_t(count[0]) | uint32_t(count[1]) << 8 |
                                      uint32_t(count[2]) << 16 | uint32_t(count[3]) << 24);
  // The record that an empty picture writes.
  if (n == 0 && Stream.Position() >= Stream.Size()) return NewImageData();
  // A count of 0 with bytes still to come also arrives here and makes CopyBytes read all the rest.
  LoadImage(Stream, n);
}

void TGPGraphic::LoadImage(TStream& Stream, int32_t Count) {
  // The old picture goes first, so a load that fails at any later step leaves the graphic empty.
  NewImageData();
  if (Count < 0) throw EInvalidGraphic(u"Invalid picture data size " + IntToText(Count));
  TMemoryStream data;
  CopyBytes(Stream, Count, data);
  CheckAnnouncedSize(data);
  TComPtr<IStream> source = NewMemoryStream(data.Bytes());
  GpImage* decoded = nullptr;
  CheckStatus(GdipLoadImageFromStream(source.Get(), &decoded), u"GdipLoadImageFromStream");
  // The bytes are passed as a function because InstallImage needs them just for the formats that
  // KeepsSourceBytes names; other pictures are spared the copy.
  InstallImage(GpImagePtr(decoded), [&data] { return data.Bytes(); });
}

void TGPGraphic::LoadFromFile(const std::u16string& FileName) {
  NewImageData();
  {
    // The inner block closes this stream before GDI+ opens the file by name.
    TFileStream file(FileName, TFileMode::OpenRead);
    CheckAnnouncedSize(file);
  }
  GpImage* decoded = nullptr;
  CheckStatus(GdipLoadImageFromFile(WideZ(FileName), &decoded), u"GdipLoadImageFromFile");
  // Runs only for formats whose bytes are kept, and then reads the whole file a second time, the 0
  // meaning up to its end.
  InstallImage(GpImagePtr(decoded), [&FileName] {
    TFileStream file(FileName, TFileMode::OpenRead);
    TMemoryStream data;
    CopyBytes(file, 0, data);
    return data.Bytes();
  });
}

// The caller must have called NewImageData before this, since the block is filled in place and
// would otherwise change for every graphic that shares it.
void TGPGraphic::InstallImage(GpImagePtr Decoded, const std::function<std::string()>& SourceBytes) {
  ImageType type = ImageTypeUnknown;
  CheckStatus(GdipGetImageType(Decoded.get(), &type), u"GdipGetImageType");
  if (type != ImageTypeBitmap && type != ImageTypeMetafile) {
    throw EGdiPlusError(UnknownImageFormat, u"Picture that is neither a bitmap nor a metafile");
  }
  if (type == ImageTypeBitmap) {
    // GDI+ on Windows may decode lazily: the size it read must pass before any pixel is made.
    UINT width = 0, height = 0;
    CheckStatus(GdipGetImageWidth(Decoded.get(), &width), u"GdipGetImageWidth");
    CheckStatus(GdipGetImageHeight(Decoded.get(), &height), u"GdipGetImageHeight");
    CheckSize(width, height);
  }
  std::string bytes;
  // Fetched before anything is stored, so a failed read leaves the block empty.
  if (KeepsSourceBytes(RawFormatOf(Decoded.get()))) bytes = SourceBytes();
  FImageData->Image = std::move(Decoded);
  FImageData->SourceBytes = std::move(bytes);
  // UpdateImageInfo may set an undefined FRawFormat from this image. If a later step fails the old
  // value returns, so the failed picture does not decide the format of the next one.
  const GUID rawFormat = FRawFormat;
  try {
    UpdateImageInfo();
    ShowFirstFrame();
  } catch (...) {
    FRawFormat = rawFormat;
    NewImageData();
    throw;
  }
}

// Sets the sizes and FPixelFormat from the image. FRawFormat is filled in only while undefined, so
// a plain graphic keeps the format of its first loaded picture through later loads.
void TGPGraphic::UpdateImageInfo() {
  GpImage* image = Image();
  if (!image) {
    FImageData->Width = FImageData->Height = 0;
    FPixelFormat = pfDevice;
    return;
  }
  UINT flags = 0, width = 0, height = 0;
  CheckStatus(GdipGetImageFlags(image, &flags), u"GdipGetImageFlags");
  CheckStatus(GdipGetImageWidth(image, &width), u"GdipGetImageWidth");
  CheckStatus(GdipGetImageHeight(image, &height), u"GdipGetImageHeight");
  FImageData->Width = Clamp32(width);
  FImageData->Height = Clamp32(height);
  // Without a real pixel size but with a real resolution, as metafiles can have, the size is
  // converted to screen pixels: 600 units at 300 dpi on a 96 ppi screen become 600 x 96 / 300 =
  // 192.
  if (!(flags & ImageFlagsHasRealPixelSize) && (flags & ImageFlagsHasRealDPI)) {
    REAL dpiX = 0, dpiY = 0;
    CheckStatus(GdipGetImageHorizontalResolution(image, &dpiX),
                u"GdipGetImageHorizontalResolution");
    CheckStatus(GdipGetImageVerticalResolution(image, &dpiY), u"GdipGetImageVerticalResolution");
    TScreenDC screen;
    // The vertical screen resolution serves both directions.
    const int64_t screenPpi = GetDeviceCaps(screen.Get(), LOGPIXELSY);
    // Rounded to the even neighbour at halves, as the default rounding mode does.
    const int64_t x = std::llrint(dpiX), y = std::llrint(dpiY);
    // A resolution that rounds to 0 would divide by zero: the pixel size stands then.
    if (x > 0) FImageData->Width = MulDivRound(width, screenPpi, x);
    if (y > 0) FImageData->Height = MulDivRound(height, screenPpi, y);
  }
  Gdiplus::PixelFormat format = PixelFormatUndefined;
  CheckStatus(GdipGetImagePixelFormat(image, &format), u"GdipGetImagePixelFormat");
  FPixelFormat = FromGdiPlus(format);
  if (FRawFormat == kImageFormatUndefined) FRawFormat = RawFormatOf(image);
}

// Selects frame 0 on the time axis, the first picture of an animation. Changed comes last, when
// image, sizes and formats are all in place for whoever is notified.
void TGPGraphic::ShowFirstFrame() {
  CheckStatus(GdipImageSelectActiveFrame(Image(), &FrameDimensionTime, 0),
              u"GdipImageSelectActiveFrame");
  Changed(this);
}

// Drawing.

void TGPGraphic::Draw(TCanvas& Canvas, const TRect& Rect) {
  if (!Image()) return;
  // This stands outside the try block: a failure to get the device context reaches the caller,
  // unlike a failure to draw.
  HDC dc = Canvas.Handle();
  if (!dc) return;
  try {
    GpGraphics* graphics = nullptr;
    CheckStatus(GdipCreateFromHDC(dc, &graphics), u"GdipCreateFromHDC");
    GpGraphicsPtr surface(graphics);
    DrawImageTo(graphics, Rect);
  } catch (const std::exception&) {
    // A picture that cannot be drawn must not stop the paint of its window.
  }
}

// Stretches the image to Rect and puts the surface's settings back whether or not the drawing
// succeeds. Errors are thrown to the caller.
void TGPGraphic::DrawImageTo(GpGraphics* Graphics, const TRect& Rect) {
  GraphicsState state = 0;
  CheckStatus(GdipSaveGraphics(Graphics, &state), u"GdipSaveGraphics");
  try {
    CheckStatus(GdipSetInterpolationMode(Graphics, InterpolationModeDefault),
                u"GdipSetInterpolationMode");
    CheckStatus(GdipSetSmoothingMode(Graphics, SmoothingModeDefault), u"GdipSetSmoothingMode");
    // Pixels are taken to cover whole unit squares instead of being centred on the grid lines, so
    // an enlarged picture is not shifted by half a source pixel at its top and left edges.
    CheckStatus(GdipSetPixelOffsetMode(Graphics, PixelOffsetModeHalf), u"GdipSetPixelOffsetMode");
    // GDI+ wants a width and height where Rect has edges: (10, 20, 110, 70) draws 100 x 50 at (10,
    // 20).
    CheckStatus(GdipDrawImageRect(Graphics, Image(), REAL(Rect.Left), REAL(Rect.Top),
                                  REAL(Rect.Right - Rect.Left), REAL(Rect.Bottom - Rect.Top)),
                u"GdipDrawImageRect");
  } catch (...) {
    // The status is ignored here so that the first error is the one reported.
    GdipRestoreGraphics(Graphics, state);
    throw;
  }
  CheckStatus(GdipRestoreGraphics(Graphics, state), u"GdipRestoreGraphics");
}

// Writing.

void TGPGraphic::WriteData(TStream& Stream) {
  // The count goes before the picture, so the picture is saved to memory first to learn its size.
  // An empty graphic saves nothing and leaves a record of four zero bytes, which ReadData
  // recognises at the end of a stream.
  TMemoryStream data;
  SaveToStream(data);
  const auto size = static_cast<uint32_t>(data.Bytes().size());
  const uint8_t count[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                            uint8_t(size >> 24)};
  WriteAll(Stream, std::string_view(reinterpret_cast<const char*>(count), 4));
  WriteAll(Stream, data.Bytes());
}

// The graphic's own format wins over the one the SaveAs method passes in: SaveAsPNG on a
// TJPEGImage encodes JPEG. Own counts only while FRawFormat is undefined.
GUID TGPGraphic::TargetFormat(const GUID& Own) const {
  return FRawFormat == kImageFormatUndefined ? Own : FRawFormat;
}

// Writes to the file if there is a name, even when a stream is given too, and otherwise to the
// stream.
void TGPGraphic::SaveImage(GpImage* Image, const GUID& Format, const EncoderParameters* Parameters,
                           TStream* Stream, const std::u16string& FileName) {
  if (FileName.empty() && !Stream) throw EInvalidGraphicOperation(u"Nowhere to save the picture");
  // The original bytes stand for the picture only if it is this graphic's own image, not a reduced
  // copy from SaveAsGIF, and the wanted format is the one it was decoded from.
  const bool kept =
      Image == this->Image() && !FImageData->SourceBytes.empty() && Format == RawFormatOf(Image);
  if (kept && !FileName.empty()) {
    TFileStream file(FileName, TFileMode::Create);
    WriteAll(file, FImageData->SourceBytes);
  } else if (kept) {
    WriteAll(*Stream, FImageData->SourceBytes);
  } else if (!FileName.empty()) {
    const CLSID encoder = FindImageEncoder(Format);
    CheckStatus(GdipSaveImageToFile(Image, WideZ(FileName), &encoder, Parameters),
                u"GdipSaveImageToFile");
  } else {
    // The picture is encoded completely before the first byte is written, so an encoder that fails
    // leaves the stream as it was.
    WriteAll(*Stream, EncodeImage(Image, Format, Parameters));
  }
}

void TGPGraphic::SaveToStream(TStream& Stream) { SaveByFormat(&Stream, u""); }

void TGPGraphic::SaveToFile(const std::u16string& FileName) { SaveByFormat(nullptr, FileName); }

void TGPGraphic::SaveByFormat(TStream* Stream, const std::u16string& FileName) {
  // An empty graphic writes nothing and creates no file; this is not an error.
  if (!Image()) return;
  const GUID format = FRawFormat == kImageFormatUndefined ? RawFormatOf(Image()) : FRawFormat;
  if (format == ImageFormatJPEG) return SaveAsJPEG(Stream, FileName);
  if (format == ImageFormatPNG) return SaveAsPNG(Stream, FileName);
  if (format == ImageFormatGIF) return SaveAsGIF(Stream, FileName);
  if (format == ImageFormatTIFF) return SaveAsTIFF(Stream, FileName);
  if (format == ImageFormatBMP) return SaveAsBMP(Stream, FileName);
  if (format == ImageFormatIcon) return SaveAsIcon(Stream, FileName);
  // Formats without a method of their own, such as WMF and EMF, are saved as what they were
  // decoded from. Their kept bytes then go out unchanged.
  SaveImage(Image(), RawFormatOf(Image()), nullptr, Stream, FileName);
}

void TGPGraphic::SaveAsPNG(TStream* Stream, const std::u16string& FileName) {
  if (Image()) SaveImage(Image(), TargetFormat(ImageFormatPNG), nullptr, Stream, FileName);
}

void TGPGraphic::SaveAsTIFF(TStream* Stream, const std::u16string& FileName) {
  if (Image()) SaveImage(Image(), TargetFormat(ImageFormatTIFF), nullptr, Stream, FileName);
}

void TGPGraphic::SaveAsBMP(TStream* Stream, const std::u16string& FileName) {
  if (Image()) SaveImage(Image(), TargetFormat(ImageFormatBMP), nullptr, Stream, FileName);
}

void TGPGraphic::SaveAsIcon(TStream* Stream, const std::u16string& FileName) {
  if (Image()) SaveImage(Image(), TargetFormat(ImageFormatIcon), nullptr, Stream, FileName);
}

void TGPGraphic::SaveAsJPEG(TStream* Stream, const std::u16string& FileName) {
  if (!Image()) return;
  const GUID format = TargetFormat(ImageFormatJPEG);
  // One parameter, the quality as one long; it lives on the stack, so it is gone after the
  // save whichever way the save ends. A quality of 0 is one never set (a plain picture that
  // took the JPEG format from a file): the encoder's default then, not its worst.
  ULONG quality = FJPEGQuality;
  EncoderParameters parameters{};
  parameters.Count = 1;
  parameters.Parameter[0].Guid = EncoderQuality;
  parameters.Parameter[0].NumberOfValues = 1;
  parameters.Parameter[0].Type = EncoderParameterValueTypeLong;
  parameters.Parameter[0].Value = &quality;
  // TargetFormat may have chosen another format, whose encoder gets no JPEG quality.
  const bool passed = format == ImageFormatJPEG && quality != 0;
  SaveImage(Image(), format, passed ? &parameters : nullptr, Stream, FileName);
}

void TGPGraphic::SaveAsGIF(TStream* Stream, const std::u16string& FileName) {
  GpImage* image = Image();
  if (!image) return;
  const GUID format = TargetFormat(ImageFormatGIF);
  // A loaded GIF skips the quantizer, which would give SaveImage a new image and so lose the kept
  // bytes.
  if (!FImageData->SourceBytes.empty() && RawFormatOf(image) == ImageFormatGIF) {
    return SaveImage(image, format, nullptr, Stream, FileName);
  }
  // Follows the same rule as SaveImage, where a file name wins over a stream.
  const bool toStream = FileName.empty() && Stream;
  // Remembered so that the second attempt can overwrite what a failed first one may have written.
  const int64_t position = toStream ? Stream->Position() : 0;
  try {
    // GIF holds at most 256 colours; the quantizer keeps one entry for transparent pixels.
    TOctreeQuantizer quantizer(255, 8);
    GpBitmapPtr reduced(ReduceColors(quantizer, image));
    SaveImage(reduced.get(), format, nullptr, Stream, FileName);
  } catch (const std::exception&) {
    // GDI+ reduces the colours itself then; Wine's GIF encoder cannot, and writes a file
    // that no reader takes.
    if (toStream) Stream->SetPosition(position);
    // An error in this second attempt is not caught and reaches the caller.
    SaveImage(image, format, nullptr, Stream, FileName);
  }
}

// Size changes.

void TGPGraphic::SetWidth(int32_t Value) { SetSize(Value, FImageData->Height); }

void TGPGraphic::SetHeight(int32_t Value) { SetSize(FImageData->Width, Value); }

// Works on an empty graphic only. Unshare comes before the sizes are set, or graphics sharing the
// block would change size too.
void TGPGraphic::SetSize(int32_t AWidth, int32_t AHeight) {
  if (!GetEmpty()) throw EInvalidGraphicOperation(kCannotChangeSize);
  Unshare();
  FImageData->Width = AWidth;
  FImageData->Height = AHeight;
  CreateBlankBitmap();
}

void TGPGraphic::CreateBlankBitmap() {
  // Copied out because NewImageData below replaces the block that holds them.
  const int32_t width = FImageData->Width, height = FImageData->Height;
  // With one side still 0, as in 100 x 0 after a first SetWidth(100), or with no definite pixel
  // format, the sizes are kept but no bitmap is made.
  if (width == 0 || height == 0 || FPixelFormat == pfDevice) return;
  NewImageData();
  FImageData->Width = width;
  FImageData->Height = height;
  CheckSize(width, height);
  GpBitmap* bitmap = nullptr;
  CheckStatus(
      GdipCreateBitmapFromScan0(width, height, 0, ToGdiPlus(FPixelFormat), nullptr, &bitmap),
      u"GdipCreateBitmapFromScan0");
  FImageData->Image.reset(bitmap);
}

// Copying and comparing.

void TGPGraphic::Assign(TPersistent* Source) {
  if (auto* graphic = dynamic_cast<TGPGraphic*>(Source)) {
    // The new reference is taken before the old one is released, so assigning a graphic to itself
    // cannot free the block in between. Only the block is shared: FRawFormat stays, so a TPNGImage
    // that takes over a JPEG picture still saves as PNG.
    graphic->FImageData->Reference();
    FImageData->Release();
    FImageData = graphic->FImageData;
    return;
  }
  if (auto* bitmap = dynamic_cast<TBitmap*>(Source)) return AssignBitmap(*bitmap);
  TGraphic::Assign(Source);
}

void TGPGraphic::AssignBitmap(TBitmap& Bitmap) {
  NewImageData();
  if (Bitmap.Empty()) return;
  GpBitmap* made = nullptr;
  CheckStatus(GdipCreateBitmapFromHBITMAP(Bitmap.Handle(), Bitmap.GetPalette(), &made),
              u"GdipCreateBitmapFromHBITMAP");
  GpImagePtr image(made);
  Gdiplus::PixelFormat format = PixelFormatUndefined;
  // Read before the transparent copy replaces the image, so FPixelFormat tells the format of the
  // bitmap and not the copy's 32-bit ARGB.
  CheckStatus(GdipGetImagePixelFormat(image.get(), &format), u"GdipGetImagePixelFormat");
  if (Bitmap.GetTransparent()) {
    image = WithTransparentColor(std::move(image), Bitmap.TransparentColor());
  }
  // The block is filled only after all GDI+ calls have succeeded; a failure before this leaves the
  // graphic empty.
  FImageData->Image = std::move(image);
  FImageData->Width = Bitmap.Width();
  FImageData->Height = Bitmap.Height();
  FPixelFormat = FromGdiPlus(format);
}

void TGPGraphic::AssignTo(TPersistent* Dest) {
  if (auto* bitmap = dynamic_cast<TBitmap*>(Dest)) {
    // A copy of an empty picture is empty, not whatever the bitmap held before.
    if (!Image()) return bitmap->SetSize(0, 0);
    TMemoryStream data;
    // The picture travels as a BMP file in memory, which the bitmap then loads like any other
    // stream.
    WriteAll(data, EncodeImage(Image(), ImageFormatBMP, nullptr));
    // WriteAll left the position at the end, where the bitmap would find nothing to load.
    data.SetPosition(0);
    bitmap->LoadFromStream(data);
    return;
  }
  if (auto* graphic = dynamic_cast<TGPGraphic*>(Dest)) return graphic->Assign(this);
  TGraphic::AssignTo(Dest);
}

bool TGPGraphic::Equals(TGraphic* Graphic) {
  auto* other = dynamic_cast<TGPGraphic*>(Graphic);
  if (!other) return false;
  // The contents are compared only if both sides have an image. Otherwise the two must share one
  // block, so two empty graphics created separately are not equal. Null or another kind of graphic
  // gives false above.
  if (Image() && other->Image()) return TGraphic::Equals(Graphic);
  return FImageData == other->FImageData;
}

// Registration.

void RegisterGPGraphics() {
  TPicture::RegisterFileFormat(u"jfif", kJPEGDescription, TJPEGImage::Class);
  TPicture::RegisterFileFormat(u"jpeg", kJPEGDescription, TJPEGImage::Class);
  TPicture::RegisterFileFormat(u"jpg", kJPEGDescription, TJPEGImage::Class);
  TPicture::RegisterFileFormat(u"png", kPNGDescription, TPNGImage::Class);
  TPicture::RegisterFileFormat(u"gif", kGIFDescription, TGIFImage::Class);
  TPicture::RegisterFileFormat(u"tif", kTIFDescription, TTIFImage::Class);
  TPicture::RegisterFileFormat(u"tiff", kTIFDescription, TTIFImage::Class);
}

void UnregisterGPGraphics() {
  // Works by class and not by extension, so one call stands for jfif, jpeg and jpg together.
  TPicture::UnregisterGraphicClass(TJPEGImage::Class);
  TPicture::UnregisterGraphicClass(TPNGImage::Class);
  TPicture::UnregisterGraphicClass(TGIFImage::Class);
  TPicture::UnregisterGraphicClass(TTIFImage::Class);
}

namespace {
// The number of live TGPGraphicsSession objects.
int gSessions = 0;
}  // namespace

TGPGraphicsSession::TGPGraphicsSession() {
  // Tests the count from before the increment, so only the first of several overlapping sessions
  // registers the formats.
  if (gSessions++ == 0) RegisterGPGraphics();
}

TGPGraphicsSession::~TGPGraphicsSession() {
  // Tests the count after the decrement: with two sessions alive, the first to end leaves 1 and
  // the formats stay; the second leaves 0 and removes them.
  if (--gSessions == 0) UnregisterGPGraphics();
}
