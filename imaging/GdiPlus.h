#pragma once
// GDI+ through its flat API: the error that names a failed status, an owner for every kind of
// object the picture classes make, the service's start and stop, and memory streams for the
// coder. Windows only.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// clang-format off
#include "platform/os/Win.h"
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include "imaging/GdiPlusOwners.h"
#include "imaging/GdiPlusStatus.h"
#include "platform/os/Exception.h"
#include "platform/ui/Graphic.h"

// A GDI+ call that did not return Ok, or a picture refused with the status GDI+ would give it.
// The message names what failed and the status: "GdipLoadImageFromStream: GDI+ status
// OutOfMemory (3)". A picture error like the others, so callers may catch EInvalidGraphic.
class EGdiPlusError : public EInvalidGraphic {
 public:
  EGdiPlusError(Gdiplus::GpStatus Status, std::u16string_view What);
  Gdiplus::GpStatus ErrorStatus;
};

// Raises EGdiPlusError unless Status is Ok.
inline void CheckStatus(Gdiplus::GpStatus Status, std::u16string_view Operation) {
  if (Status != Gdiplus::Ok) throw EGdiPlusError(Status, Operation);
}

// The identifier GDI+ gives a format it cannot name; the import library lacks it.
extern const GUID kImageFormatUndefined;

struct TGpImageAttributesDeleter {
  void operator()(Gdiplus::GpImageAttributes* Attributes) const {
    Gdiplus::DllExports::GdipDisposeImageAttributes(Attributes);
  }
};
using GpImageAttributesPtr = std::unique_ptr<Gdiplus::GpImageAttributes, TGpImageAttributesDeleter>;

// One reference to a COM object, released with the owner.
template <class T>
class TComPtr {
 public:
  TComPtr() = default;
  ~TComPtr() { Reset(); }
  TComPtr(TComPtr&& other) noexcept : FPointer(std::exchange(other.FPointer, nullptr)) {}
  TComPtr& operator=(TComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      FPointer = std::exchange(other.FPointer, nullptr);
    }
    return *this;
  }

  T* Get() const { return FPointer; }
  T* operator->() const { return FPointer; }
  // For the calls that hand out a new reference.
  T** Receive() {
    Reset();
    return &FPointer;
  }
  void Reset() {
    if (FPointer) FPointer->Release();
    FPointer = nullptr;
  }

 private:
  T* FPointer = nullptr;
};

// GDI+ runs while one of these lives; they nest.
class TGdiPlusSession {
 public:
  TGdiPlusSession();
  ~TGdiPlusSession();
  TGdiPlusSession(const TGdiPlusSession&) = delete;
  TGdiPlusSession& operator=(const TGdiPlusSession&) = delete;

 private:
  ULONG_PTR FToken = 0;
};

// The first image encoder that GDI+ reports for the format; EGdiPlusError with the status
// UnknownImageFormat when there is none.
CLSID FindImageEncoder(const GUID& Format);
// The image encoded in the format with the encoder parameters (none: the encoder's own).
std::string EncodeImage(Gdiplus::GpImage* Image, const GUID& Format,
                        const Gdiplus::EncoderParameters* Parameters = nullptr);

// A stream in memory holding a copy of Bytes, positioned at its start.
TComPtr<IStream> NewMemoryStream(std::string_view Bytes);
// Every byte of a memory stream that NewMemoryStream made.
std::string MemoryStreamBytes(IStream* Stream);
