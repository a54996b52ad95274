#pragma once
// The picture base class and what every picture class shares: its class reference for the
// picture-format registry, the pixel formats, the shared image data behind copies, and the
// errors of pictures.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/Exception.h"
#include "platform/os/Object.h"
#include "platform/os/Stream.h"
#include "platform/os/Win.h"
#include "platform/ui/Persistent.h"

class TCanvas;
class TGraphic;

// A colour as GDI takes it: 0x00BBGGRR.
using TColor = uint32_t;

struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
};

// How many bits a pixel takes. Device is the display's own (and the value 0, "none", for
// size changes); custom is anything without a name here, such as 48 or 64 bits.
enum TPixelFormat : uint8_t {
  pfDevice,
  pf1bit,
  pf4bit,
  pf8bit,
  pf15bit,
  pf16bit,
  pf24bit,
  pf32bit,
  pfCustom
};

// Pictures larger than this many pixels are refused before anything allocates their pixels:
// a file of a few bytes can announce gigabytes, and this is a 32-bit process. 8192 x 8192.
constexpr int64_t kMaxGraphicPixels = int64_t(1) << 26;

// A picture that cannot be read, written or found.
class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

// An operation that the picture's class does not offer, such as resizing a decoded picture.
class EInvalidGraphicOperation : public Exception {
 public:
  using Exception::Exception;
};

// A class reference: the class's name, as the stored window layout spells it, and a factory.
// Each picture class has exactly one, so references compare by address.
struct TGraphicClass {
  const char16_t* Name;
  std::unique_ptr<TGraphic> (*Create)();
};

template <class T>
std::unique_ptr<TGraphic> CreateGraphic() {
  return std::make_unique<T>();
}

class TGraphic : public TPersistent {
 public:
  ~TGraphic() override = default;

  virtual const TGraphicClass& GetClass() const = 0;
  std::u16string ClassName() const final { return GetClass().Name; }

  // Draws the picture scaled into Rect.
  virtual void Draw(TCanvas& Canvas, const TRect& Rect) = 0;
  // The same class and the same stored data (WriteData); two empty pictures of one class are
  // equal, an empty and a full one are not.
  virtual bool Equals(TGraphic* Graphic);
  virtual bool GetEmpty() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetWidth() const = 0;
  // The picture's record in a stored layout; the base stores what SaveToStream writes.
  virtual void ReadData(TStream& Stream);
  virtual void SetHeight(int32_t Value) = 0;
  virtual void SetWidth(int32_t Value) = 0;
  virtual void WriteData(TStream& Stream);
  virtual void LoadFromFile(const std::u16string& FileName);
  virtual void SaveToFile(const std::u16string& FileName);
  virtual void LoadFromStream(TStream& Stream) = 0;
  virtual void SaveToStream(TStream& Stream) = 0;
  virtual void LoadFromClipboardFormat(UINT Format, HANDLE Data, HPALETTE Palette) = 0;
  virtual void SaveToClipboardFormat(UINT& Format, HANDLE& Data, HPALETTE& Palette) = 0;
  virtual void SetSize(int32_t AWidth, int32_t AHeight);

  virtual HPALETTE GetPalette() { return nullptr; }
  virtual bool GetTransparent() const { return FTransparent; }
  virtual void SetTransparent(bool Value);

  bool Empty() const { return GetEmpty(); }
  int32_t Width() const { return GetWidth(); }
  int32_t Height() const { return GetHeight(); }

  // Fired by Changed: the picture's owner repaints.
  TNotifyEvent OnChange;

 protected:
  TGraphic() = default;
  // Fires OnChange with Sender.
  virtual void Changed(TObject* Sender);

 private:
  bool FTransparent = false;
};

// The data behind a picture that copies share; it frees itself when its last holder releases
// it. Only the main thread touches pictures, so the count is plain.
class TSharedImage {
 public:
  TSharedImage() = default;
  TSharedImage(const TSharedImage&) = delete;
  TSharedImage& operator=(const TSharedImage&) = delete;

  void Reference() { ++FRefCount; }
  // Drops one reference; the last frees the handles and destroys the object.
  void Release();
  int32_t RefCount() const { return FRefCount; }

 protected:
  virtual ~TSharedImage() = default;
  virtual void FreeHandle() = 0;

 private:
  int32_t FRefCount = 0;
};
