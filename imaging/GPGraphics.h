#pragma once
// The picture classes on GDI+: JPEG, PNG, GIF and TIFF pictures that decode, draw and encode
// through the flat API and plug into TPicture's registry of formats (the window layout reads
// its banner through TPNGImage). Windows only.
#include <cstdint>
#include <functional>
#include <string>

#include "imaging/GdiPlus.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Graphic.h"

// The decoded picture that copies of a picture share.
class TGPImageData : public TSharedImage {
 public:
  // A bitmap or a metafile; none while the picture is empty.
  GpImagePtr Image;
  int32_t Height = 0;
  int32_t Width = 0;
  // The encoded bytes of a GIF or metafile source. GDI+ on Windows keeps these in the image
  // and writes them again when the picture is saved in its own format; Wine's decoder keeps
  // nothing and would encode again, so they are kept here and written by SaveImage.
  std::string SourceBytes;

 protected:
  void FreeHandle() override {}
};

class TGPGraphic : public TGraphic {
 public:
  static const TGraphicClass Class;

  TGPGraphic();
  ~TGPGraphic() override;
  const TGraphicClass& GetClass() const override { return Class; }

  // To a TBitmap: the picture through a BMP encoding (an empty picture empties the bitmap).
  // To another TGPGraphic: it takes this picture's data.
  void AssignTo(TPersistent* Dest) override;
  // From a TGPGraphic: shares its data; the formats stay and no change is signalled. From a
  // TBitmap: a GDI+ bitmap of its pixels, its transparent colour made transparent when the
  // bitmap is transparent.
  void Assign(TPersistent* Source) override;
  // Scaled into Rect with alpha blending. An empty picture or a canvas without a context
  // draws nothing, and errors are swallowed: the paint goes on without the picture.
  void Draw(TCanvas& Canvas, const TRect& Rect) override;
  // False unless Graphic is a TGPGraphic. Two pictures with images: the same class and
  // the same WriteData bytes. Otherwise: whether they share one ImageData.
  bool Equals(TGraphic* Graphic) override;
  bool GetEmpty() const override { return !FImageData->Image; }
  int32_t GetHeight() const override { return FImageData->Height; }
  int32_t GetWidth() const override { return FImageData->Width; }
  // A signed 32-bit count N, then N bytes of an encoded picture file; N = 0 means the rest of
  // the stream, and a record of 0 with nothing after it is an empty picture.
  void ReadData(TStream& Stream) override;
  void WriteData(TStream& Stream) override;
  // Size changes only make a blank bitmap for an empty picture; a picture with an image
  // raises EInvalidGraphicOperation.
  void SetHeight(int32_t Value) override;
  void SetWidth(int32_t Value) override;
  void SetSize(int32_t AWidth, int32_t AHeight) override;
  // GDI+ decodes the file itself and keeps it open while the image lives.
  void LoadFromFile(const std::u16string& FileName) override;
  void LoadFromStream(TStream& Stream) override;
  // By the format: RawFormat, or the image's own when that is undefined.
  void SaveToFile(const std::u16string& FileName) override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromClipboardFormat(UINT, HANDLE, HPALETTE) override {}
  void SaveToClipboardFormat(UINT&, HANDLE&, HPALETTE&) override {}

  // Decodes Count bytes of the stream (0: the rest). A failed decode leaves the picture
  // empty. Pictures whose headers announce more than kMaxGraphicPixels are refused before
  // GDI+ sees them.
  void LoadImage(TStream& Stream, int32_t Count);
  // Draws the whole image scaled into Rect on Graphics, whose state is kept.
  void DrawImageTo(Gdiplus::GpGraphics* Graphics, const TRect& Rect);

  // The savers: each does nothing for an empty picture, writes to the file when FileName is
  // not empty and otherwise to Stream, in RawFormat or (when that is undefined) in its own.
  void SaveAsJPEG(TStream* Stream, const std::u16string& FileName);
  void SaveAsPNG(TStream* Stream, const std::u16string& FileName);
  // Reduces the picture to 255 colours first, unless it still has the bytes of a GIF source.
  void SaveAsGIF(TStream* Stream, const std::u16string& FileName);
  void SaveAsTIFF(TStream* Stream, const std::u16string& FileName);
  void SaveAsBMP(TStream* Stream, const std::u16string& FileName);
  void SaveAsIcon(TStream* Stream, const std::u16string& FileName);

  TGPImageData* ImageData() const { return FImageData; }
  Gdiplus::GpImage* Image() const { return FImageData->Image.get(); }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  void SetPixelFormat(TPixelFormat Value) { FPixelFormat = Value; }
  // The format a picture of this class saves in; undefined for a TGPGraphic that has not
  // decoded anything yet.
  const GUID& RawFormat() const { return FRawFormat; }
  uint8_t JPEGQuality() const { return FJPEGQuality; }
  void SetJPEGQuality(uint8_t Value) { FJPEGQuality = Value; }
  // The format the image was decoded from (MemoryBMP for one made from pixels); undefined
  // for an empty picture.
  GUID ImageFormat() const;

 protected:
  // Releases the current data and installs new, empty data held once.
  void NewImageData();
  // Size, pixel format and (for a TGPGraphic still undefined) RawFormat from the image.
  void UpdateImageInfo();
  // Frame 0 becomes the active one, and the change is signalled.
  void ShowFirstFrame();
  // A blank bitmap of ImageData's size in PixelFormat, when all three are non-zero.
  void CreateBlankBitmap();
  // Where every saver ends: writes Image in Format with the encoder parameters, to the file
  // when FileName is not empty, else to Stream. The kept bytes of a source are written
  // instead when Image is this picture's own image and Format is its own format.
  virtual void SaveImage(Gdiplus::GpImage* Image, const GUID& Format,
                         const Gdiplus::EncoderParameters* Parameters, TStream* Stream,
                         const std::u16string& FileName);

  GUID FRawFormat;
  uint8_t FJPEGQuality = 0;

 private:
  // Takes a decoded image after checking it; SourceBytes gives the encoded bytes when the
  // format is one whose bytes are kept.
  void InstallImage(GpImagePtr Decoded, const std::function<std::string()>& SourceBytes);
  void AssignBitmap(TBitmap& Bitmap);
  // The format a saver with its own format Own writes.
  GUID TargetFormat(const GUID& Own) const;
  void SaveByFormat(TStream* Stream, const std::u16string& FileName);
  // Gives this picture data of its own before a size is stored in it.
  void Unshare();

  TGPImageData* FImageData = nullptr;
  TPixelFormat FPixelFormat = pf32bit;
};

class TJPEGImage : public TGPGraphic {
 public:
  static const TGraphicClass Class;
  TJPEGImage();
  const TGraphicClass& GetClass() const override { return Class; }
  void SaveToFile(const std::u16string& FileName) override { SaveAsJPEG(nullptr, FileName); }
  void SaveToStream(TStream& Stream) override { SaveAsJPEG(&Stream, u""); }
};

class TPNGImage : public TGPGraphic {
 public:
  static const TGraphicClass Class;
  TPNGImage();
  const TGraphicClass& GetClass() const override { return Class; }
  void SaveToFile(const std::u16string& FileName) override { SaveAsPNG(nullptr, FileName); }
  void SaveToStream(TStream& Stream) override { SaveAsPNG(&Stream, u""); }
};

class TGIFImage : public TGPGraphic {
 public:
  static const TGraphicClass Class;
  TGIFImage();
  const TGraphicClass& GetClass() const override { return Class; }
  void SaveToFile(const std::u16string& FileName) override { SaveAsGIF(nullptr, FileName); }
  void SaveToStream(TStream& Stream) override { SaveAsGIF(&Stream, u""); }
};

class TTIFImage : public TGPGraphic {
 public:
  static const TGraphicClass Class;
  TTIFImage();
  const TGraphicClass& GetClass() const override { return Class; }
  void SaveToFile(const std::u16string& FileName) override { SaveAsTIFF(nullptr, FileName); }
  void SaveToStream(TStream& Stream) override { SaveAsTIFF(&Stream, u""); }
};

// The descriptions the four classes register with.
extern const char16_t kJPEGDescription[];
extern const char16_t kPNGDescription[];
extern const char16_t kGIFDescription[];
extern const char16_t kTIFDescription[];

// Registers "jfif", "jpeg", "jpg", "png", "gif", "tif" and "tiff", in that order; the
// unregistration removes TJPEGImage, TPNGImage, TGIFImage and TTIFImage again.
void RegisterGPGraphics();
void UnregisterGPGraphics();

// While one lives, GDI+ runs and the picture classes are registered. The program keeps one
// from before its window exists to its exit; no picture may outlive it. They nest: the first
// registers, the last unregisters.
class TGPGraphicsSession {
 public:
  TGPGraphicsSession();
  ~TGPGraphicsSession();
  TGPGraphicsSession(const TGPGraphicsSession&) = delete;
  TGPGraphicsSession& operator=(const TGPGraphicsSession&) = delete;

 private:
  TGdiPlusSession FGdiPlus;
};
