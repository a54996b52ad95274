#pragma once
// The platform bitmap: a device-independent bitmap (DIB section) that GDI draws on through its
// canvas and that reads and writes BMP files. Rows are kept top row first.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/Canvas.h"
#include "platform/ui/GdiObject.h"
#include "platform/ui/Graphic.h"

class TBitmap : public TGraphic {
 public:
  static const TGraphicClass Class;

  TBitmap();
  ~TBitmap() override;
  const TGraphicClass& GetClass() const override { return Class; }

  // Another TBitmap: a copy of its pixels, palette and transparency. Anything else fills this
  // bitmap through its own AssignTo.
  void Assign(TPersistent* Source) override;
  void Draw(TCanvas& Canvas, const TRect& Rect) override;
  bool GetEmpty() const override { return !FHandle; }
  int32_t GetHeight() const override { return FHeight; }
  int32_t GetWidth() const override { return FWidth; }
  // A new size starts blank (all bits zero); the bitmap stays empty until both sides are
  // positive.
  void SetHeight(int32_t Value) override;
  void SetWidth(int32_t Value) override;
  void SetSize(int32_t AWidth, int32_t AHeight) override;
  // A BMP file (BITMAPINFOHEADER or a later header; uncompressed, or 16 and 32 bits with the
  // usual bit fields); anything else raises EInvalidGraphic.
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;
  // The clipboard is not offered.
  void LoadFromClipboardFormat(UINT, HANDLE, HPALETTE) override {}
  void SaveToClipboardFormat(UINT&, HANDLE&, HPALETTE&) override {}
  // A palette of the colour table for 1, 4 and 8 bits; none otherwise. The bitmap owns it.
  HPALETTE GetPalette() override;

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Device and custom give 32 bits: every bitmap here is a DIB section. A change of format
  // starts the bitmap blank; indexed formats start with a grey ramp.
  void SetPixelFormat(TPixelFormat Value);

  // The DIB section; none while empty.
  HBITMAP Handle() const { return FHandle.Get(); }
  TCanvas& Canvas();
  // Row Row's bits, top row first; GDI's pending drawing is flushed first.
  uint8_t* ScanLine(int32_t Row);
  int32_t ScanLineSize() const { return FStride; }

  // The colour that a transparent bitmap leaves out: the one set, or else the colour of the
  // bottom-left pixel.
  TColor TransparentColor();
  void SetTransparentColor(TColor Value);

 private:
  class TBitmapCanvas;

  // A new blank DIB section; Colors fills the colour table of an indexed format.
  void Recreate(int32_t AWidth, int32_t AHeight, TPixelFormat Format,
                const std::vector<RGBQUAD>* Colors = nullptr);
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(FInfo.data()); }

  int32_t FWidth = 0;
  int32_t FHeight = 0;
  TPixelFormat FPixelFormat = pf24bit;
  int32_t FStride = 0;
  // BITMAPINFO of the section: the header, then the bit masks or the colour table.
  std::vector<uint8_t> FInfo;
  TGdiObject<HBITMAP> FHandle;
  uint8_t* FBits = nullptr;
  TGdiObject<HPALETTE> FPalette;
  std::unique_ptr<TBitmapCanvas> FCanvas;
  bool FTransparentColorSet = false;
  TColor FTransparentColor = 0;
};
