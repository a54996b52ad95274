#pragma once
// Owners for the GDI handles of the picture layer: each frees its handle once, in its
// destructor, and moves but does not copy.
#include <utility>

#include "platform/os/Win.h"

// A pen, brush, bitmap, palette or region: anything DeleteObject frees.
template <class H>
class TGdiObject {
 public:
  TGdiObject() = default;
  explicit TGdiObject(H handle) : FHandle(handle) {}
  ~TGdiObject() { Reset(); }
  TGdiObject(TGdiObject&& other) noexcept : FHandle(std::exchange(other.FHandle, nullptr)) {}
  TGdiObject& operator=(TGdiObject&& other) noexcept {
    if (this != &other) {
      Reset();
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }

  H Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }
  void Reset(H handle = nullptr) {
    if (FHandle) DeleteObject(FHandle);
    FHandle = handle;
  }

 private:
  H FHandle = nullptr;
};

// A memory device context from CreateCompatibleDC; whatever was selected into it on the way
// is put back before it is deleted, so that the selected objects can be freed by their owners.
class TMemoryDC {
 public:
  TMemoryDC() : FDC(CreateCompatibleDC(nullptr)) {}
  ~TMemoryDC() {
    if (!FDC) return;
    if (FOldBitmap) SelectObject(FDC, FOldBitmap);
    DeleteDC(FDC);
  }
  TMemoryDC(const TMemoryDC&) = delete;
  TMemoryDC& operator=(const TMemoryDC&) = delete;

  HDC Get() const { return FDC; }
  // Selects the bitmap, keeping the one the context came with for the destructor.
  void SelectBitmap(HBITMAP bitmap) {
    HGDIOBJ old = SelectObject(FDC, bitmap);
    if (!FOldBitmap) FOldBitmap = old;
  }

 private:
  HDC FDC;
  HGDIOBJ FOldBitmap = nullptr;
};

// The screen's device context, for questions such as its pixels per inch.
class TScreenDC {
 public:
  TScreenDC() : FDC(GetDC(nullptr)) {}
  ~TScreenDC() {
    if (FDC) ReleaseDC(nullptr, FDC);
  }
  TScreenDC(const TScreenDC&) = delete;
  TScreenDC& operator=(const TScreenDC&) = delete;

  HDC Get() const { return FDC; }

 private:
  HDC FDC;
};
