#pragma once
// A drawing surface over a device context. Canvases that can make their own context (a
// bitmap's) make it on first demand; a canvas that has none and cannot make one (a control that
// is not painting) is drawn on by no picture.
#include <cstdint>

#include "platform/os/Win.h"
#include "platform/ui/Graphic.h"

class TCanvas {
 public:
  // Draws on DC, which stays the caller's; none: a canvas without a context.
  explicit TCanvas(HDC DC = nullptr) : FHandle(DC) {}
  virtual ~TCanvas() = default;
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  // The context, made first by canvases that make their own; none when there is none.
  HDC Handle();
  void SetHandle(HDC DC) { FHandle = DC; }
  // Whether there is a context now, without making one.
  bool HandleAllocated() const { return FHandle != nullptr; }

  // The picture at its own size with its top-left corner at (X, Y).
  void Draw(int32_t X, int32_t Y, TGraphic& Graphic);
  // The picture scaled into Rect.
  void StretchDraw(const TRect& Rect, TGraphic& Graphic);

 protected:
  // Makes the context on first demand; the base has none to make.
  virtual void CreateHandle() {}

 private:
  HDC FHandle;
};
