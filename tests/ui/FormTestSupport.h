#pragma once
// What the form tests share: the application and the picture classes for the whole program,
// a bounded message pump, and readers of what a window shows to other programs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Forms.h"

// Dispatches messages and hand-overs until Done gives true or TimeoutMs have passed; returns
// Done's last answer.
bool PumpUntil(const std::function<bool()>& Done, uint32_t TimeoutMs);
// Dispatches for Ms milliseconds.
void PumpFor(uint32_t Ms);

// As another program reads them.
std::u16string WindowText(HWND Window);
std::u16string WindowClass(HWND Window);
// The window's rectangle in its parent's client area.
RECT RectInParent(HWND Window);
LOGFONTW FontOf(HWND Window);

// Catches what the error display would show, for as long as it lives.
class TErrorCatcher {
 public:
  TErrorCatcher();
  ~TErrorCatcher();
  std::vector<std::u16string> Texts;

 private:
  TApplication::TErrorDisplay FBefore;
};
