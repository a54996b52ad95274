/*
 * Gets the device context on first demand and hands drawing to the picture itself, which is
 * skipped when empty.
 */
#include "platform/ui/Canvas.h"

HDC TCanvas::Handle() {
  if (!FHandle) CreateHandle();
  return FHandle;
}

void TCanvas::Draw(int32_t X, int32_t Y, TGraphic& Graphic) {
  if (Graphic.Empty()) return;
  Graphic.Draw(*this, TRect{X, Y, X + Graphic.Width(), Y + Graphic.Height()});
}

void TCanvas::StretchDraw(const TRect& Rect, TGraphic& Graphic) {
  if (Graphic.Empty()) return;
  Graphic.Draw(*this, Rect);
}
