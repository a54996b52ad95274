#pragma once
// The controls a form's layout makes. Each windowed control is a window of the system's own
// class (BUTTON, STATIC, msctls_progress32) or of one small class of ours (the picture), so that
// screen readers and test helpers read captions with WM_GETTEXT and the bar with PBM_GETPOS.
// Controls belong to their form and live on the main thread.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os/Object.h"
#include "platform/ui/GdiObject.h"
#include "platform/ui/Graphic.h"
#include "platform/ui/Layout.h"
#include "platform/ui/Persistent.h"
#include "platform/ui/Picture.h"

class TForm;

// Anything a layout names: a control, or a timer, which has no window of its own.
class TComponent : public TPersistent {
 public:
  std::u16string Name() const { return FName; }
  TForm* Owner() const { return FOwner; }

 protected:
  TComponent(TForm& Owner, const TLayoutElement& Element);

 private:
  TForm* FOwner;
  std::u16string FName;
};

class TControl : public TComponent {
 public:
  ~TControl() override;

  HWND Handle() const { return FHandle; }
  // The control's own setting (a hidden form's controls are still "visible").
  bool Visible() const;
  void SetVisible(bool Value);
  bool Enabled() const;
  void SetEnabled(bool Value);
  // The window text.
  std::u16string Caption() const;
  void SetCaption(const std::u16string& Value);
  // The font the control draws with: its own, or else its form's.
  HFONT Font() const;

  // The form's hooks for what the window reports to its parent.
  virtual void Command(WORD) {}
  virtual bool DrawItem(const DRAWITEMSTRUCT&) { return false; }

 protected:
  // Reads bounds, visible, enabled and font from Element and makes the window as a child of
  // the form. Style and ExStyle are the class's own; WS_CHILD and the rest are added here.
  TControl(TForm& Owner, const TLayoutElement& Element, const wchar_t* WindowClass, DWORD Style,
           const std::u16string& Caption);

 private:
  HWND FHandle = nullptr;
  TGdiObject<HFONT> FFont;
};

class TButton : public TControl {
 public:
  TButton(TForm& Owner, const TLayoutElement& Element);
  std::u16string ClassName() const override { return u"TButton"; }

  // The form's default button, pressed by Enter.
  bool Default() const { return FDefault; }
  // Fires OnClick, through the application's error display.
  void Click();
  void Command(WORD Code) override;

  TNotifyEvent OnClick;

 protected:
  TButton(TForm& Owner, const TLayoutElement& Element, DWORD Style);

 private:
  bool FDefault;
};

// A button that draws itself (owner-drawn BUTTON) but keeps its caption as its window text.
// With double buffering it paints into a memory bitmap first, so that a caption that changes
// every second does not flicker.
class TBitBtn : public TButton {
 public:
  TBitBtn(TForm& Owner, const TLayoutElement& Element);
  std::u16string ClassName() const override { return u"TBitBtn"; }

  bool DrawItem(const DRAWITEMSTRUCT& Item) override;

 private:
  void Paint(HDC DC, const RECT& Rect, UINT State);

  bool FDoubleBuffered;
};

// A line of text (a STATIC window): left-aligned, centred in its height, on the form's colour.
// Text too long for it is cut at its right edge, so the layout gives it the room its texts
// need.
class TLabel : public TControl {
 public:
  TLabel(TForm& Owner, const TLayoutElement& Element);
  std::u16string ClassName() const override { return u"TLabel"; }
};

// The version 6 common controls' progress bar. The bar keeps its position within its range.
class TProgressBar : public TControl {
 public:
  TProgressBar(TForm& Owner, const TLayoutElement& Element);
  std::u16string ClassName() const override { return u"TProgressBar"; }

  void SetRange(int32_t Min, int32_t Max);
  // As the bar reports it (PBM_GETPOS).
  int32_t Position() const;
  void SetPosition(int32_t Value);

 private:
  int32_t FMin = 0;
  int32_t FMax = 100;
};

// Draws its picture at the picture's own size at the top-left corner; the rest of the control
// shows the form's colour.
class TImage : public TControl {
 public:
  TImage(TForm& Owner, const TLayoutElement& Element);
  std::u16string ClassName() const override { return u"TImage"; }

  TPicture& Picture() { return FPicture; }
  void Paint(HDC DC);

 private:
  TPicture FPicture;
};

// Ticks every Interval milliseconds while enabled, through a hidden window of the main thread.
// The first tick comes one interval after it was enabled; a handler that wants one tick
// disables the timer itself.
class TTimer : public TComponent {
 public:
  TTimer(TForm& Owner, const TLayoutElement& Element);
  ~TTimer() override;
  std::u16string ClassName() const override { return u"TTimer"; }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  uint32_t Interval() const { return FInterval; }
  void SetInterval(uint32_t Value);
  // Fires OnTimer, through the application's error display.
  void Tick();

  TNotifyEvent OnTimer;

 private:
  void Update();

  HWND FWindow = nullptr;
  bool FEnabled;
  uint32_t FInterval;
};

// A font by face and character height in pixels (the height of the letters without the
// leading above them), as the layout gives it. No scaling with the display's DPI.
HFONT MakeFont(const std::u16string& Face, int32_t Height);
// The element's "font" setting (a quoted face and a height in pixels) as a new font; null when
// it has none.
HFONT LayoutFont(const TLayoutElement& Element);
// Registers a window class of this program unless it is there already; raises Exception when
// it cannot.
void RegisterClassOnce(const wchar_t* Name, WNDPROC Proc, HCURSOR Cursor, HICON Icon = nullptr);

// Paints through a memory bitmap of Rect's size, then copies it to DC in one go. Paint gets the
// memory context and the rectangle there, which starts at 0, 0.
void PaintBuffered(HDC DC, const RECT& Rect, const std::function<void(HDC, const RECT&)>& Paint);
