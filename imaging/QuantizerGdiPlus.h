#pragma once
// Windows only: the quantizer on a GDI+ image, through the GDI+ flat API. GDI+ must have been
// started (GdiplusStartup) by the caller.
#include <windows.h>

// PROPID, which gdiplus.h needs and WIN32_LEAN_AND_MEAN leaves out of windows.h.
#include <objidl.h>

#include <gdiplus.h>

#include "imaging/Quantizer.h"

using Gdiplus::GpBitmap;
using Gdiplus::GpImage;

// A new 8-bit indexed bitmap of the image's size: its palette is the bitmap's own default with
// the entries that quantizer.BuildPalette sets, its pixels come from quantizer.MapPixels. The
// caller owns it and frees it with GdipDisposeImage; the image is not changed. A failing GDI+
// call raises Exception with the call's name and status, as do the quantizer's own checks;
// whatever was made before is unlocked and freed.
GpBitmap* ReduceColors(TQuantizer& quantizer, GpImage* image);
