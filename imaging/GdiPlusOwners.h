#pragma once
// Owners of GDI+ images and graphics, for the quantizer's glue and the picture classes alike.
// Windows only.
#include <memory>

// clang-format off
#include "platform/os/Win.h"
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

struct TGpImageDeleter {
  void operator()(Gdiplus::GpImage* Image) const { Gdiplus::DllExports::GdipDisposeImage(Image); }
};
using GpImagePtr = std::unique_ptr<Gdiplus::GpImage, TGpImageDeleter>;
using GpBitmapPtr = std::unique_ptr<Gdiplus::GpBitmap, TGpImageDeleter>;

struct TGpGraphicsDeleter {
  void operator()(Gdiplus::GpGraphics* Graphics) const {
    Gdiplus::DllExports::GdipDeleteGraphics(Graphics);
  }
};
using GpGraphicsPtr = std::unique_ptr<Gdiplus::GpGraphics, TGpGraphicsDeleter>;
