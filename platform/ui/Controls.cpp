#include "platform/ui/Controls.h"

#include <commctrl.h>

#include "platform/os/Stream.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Forms.h"

namespace {

const wchar_t kPictureClass[] = L"TarveloPicture";
const wchar_t kTimerClass[] = L"TarveloTimer";
constexpr UINT_PTR kTimerId = 1;

// Null until the constructor has stored the address, so messages sent while the window is being
// created fall through to the default handling. T must match the class of the window.
template <class T>
T* Owning(HWND Window) {
  return reinterpret_cast<T*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
}

LRESULT CALLBACK PictureProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* image = Owning<TImage>(window);
  if (image && message == WM_PAINT) {
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint must enclose the drawing even if it fails; without them the area
    // stays invalid and WM_PAINT keeps coming.
    HDC dc = BeginPaint(window, &ps);
    // A picture that cannot draw leaves the form's colour; a paint must not throw.
    Application().Call([&] { image->Paint(dc); });
    EndPaint(window, &ps);
    return 0;
  }
  if (image && message == WM_ERASEBKGND) return 1;  // the paint covers every pixel
  // The font is the control's (its form's); reported, as by the system's own classes.
  if (image && message == WM_GETFONT) return reinterpret_cast<LRESULT>(image->Font());
  // The font sent by the TControl constructor needs no storing here, as WM_GETFONT asks the
  // object.
  if (message == WM_SETFONT) return 0;
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK TimerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == kTimerId) {
    if (auto* timer = Owning<TTimer>(window)) timer->Tick();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// Safe to repeat: once the name is registered the call does nothing, so the procedure, cursor and
// icon of the first call stay in force.
void RegisterClassOnce(const wchar_t* Name, WNDPROC Proc, HCURSOR Cursor, HICON Icon) {
  WNDCLASSW cls = {};
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  if (GetClassInfoW(instance, Name, &cls)) return;
  cls.lpfnWndProc = Proc;
  cls.hInstance = instance;
  cls.hCursor = Cursor;
  cls.hIcon = Icon;
  cls.lpszClassName = Name;
  if (!RegisterClassW(&cls))
    throw Exception(u"Cannot register a window class: " + SysErrorMessage(GetLastError()));
}

// Null means that the element has no font setting, and Font() then falls back to the form's. A
// setting of the wrong shape or a height of zero or less is reported through Element.Fail.
HFONT LayoutFont(const TLayoutElement& Element) {
  const TLayoutSetting* font = Element.Setting(u"font");
  if (!font) return nullptr;
  if (font->Values.size() != 2 || font->Values[0].Kind != TLayoutValue::Text ||
      font->Values[1].Kind != TLayoutValue::Number || font->Values[1].Int <= 0) {
    Element.Fail(font, u"font takes a quoted face and a height in pixels");
  }
  return MakeFont(font->Values[0].Str, font->Values[1].Int);
}

HFONT MakeFont(const std::u16string& Face, int32_t Height) {
  // A negative height asks for the character height rather than the cell height.
  return CreateFontW(-Height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, WideZ(Face));
}

// Paint is given a rectangle that starts at (0, 0), not Rect's own corner. For Rect (10, 5, 110,
// 35) it draws into (0, 0, 100, 30), and the result is copied to (10, 5).
void PaintBuffered(HDC DC, const RECT& Rect, const std::function<void(HDC, const RECT&)>& Paint) {
  const int width = Rect.right - Rect.left;
  const int height = Rect.bottom - Rect.top;
  if (width <= 0 || height <= 0) return;
  // Made compatible with DC, not with the memory context, which starts out with a monochrome
  // bitmap. It is declared before the context so that the context is destroyed first.
  TGdiObject<HBITMAP> bitmap(CreateCompatibleBitmap(DC, width, height));
  TMemoryDC memory;
  if (!bitmap || !memory.Get()) return Paint(DC, Rect);  // short of memory: paint directly
  memory.SelectBitmap(bitmap.Get());
  Paint(memory.Get(), RECT{0, 0, width, height});
  BitBlt(DC, Rect.left, Rect.top, width, height, memory.Get(), 0, 0, SRCCOPY);
}

TComponent::TComponent(TForm& Owner, const TLayoutElement& Element)
    : FOwner(&Owner), FName(Element.Name) {}

TControl::TControl(TForm& Owner, const TLayoutElement& Element, const wchar_t* WindowClass,
                   DWORD Style, const std::u16string& Caption)
    : TComponent(Owner, Element) {
  // The four numbers are left, top, width and height, in the form's client coordinates.
  const std::vector<int32_t> b = Element.Ints(u"bounds", 4);
  Style |= WS_CHILD | WS_CLIPSIBLINGS;
  if (Element.Bool(u"visible", true)) Style |= WS_VISIBLE;
  if (!Element.Bool(u"enabled", true)) Style |= WS_DISABLED;
  if (HFONT font = LayoutFont(Element)) FFont.Reset(font);
  // For a child window the menu argument carries the control's id, which Windows puts in the
  // messages it sends to the parent.
  FHandle = CreateWindowExW(0, WindowClass, WideZ(Caption), Style, b[0], b[1], b[2], b[3],
                            Owner.Handle(), reinterpret_cast<HMENU>(INT_PTR(Owner.NextControlId())),
                            GetModuleHandleW(nullptr), nullptr);
  if (!FHandle) {
    Element.Fail(nullptr, u"cannot create its window: " + SysErrorMessage(GetLastError()));
  }
  SetWindowLongPtrW(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(Font()), FALSE);
}

// The form's window destroys its children with it, so the handle may already be dead. The user
// data is cleared first, so that messages sent during DestroyWindow do not reach a half-destroyed
// object.
TControl::~TControl() {
  if (FHandle && IsWindow(FHandle)) {
    SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
    DestroyWindow(FHandle);
  }
}

HFONT TControl::Font() const { return FFont ? FFont.Get() : Owner()->Font(); }

// Reads the control's own style bit, so a visible control on a hidden form still counts as
// visible; IsWindowVisible would say no.
bool TControl::Visible() const { return (GetWindowLongW(FHandle, GWL_STYLE) & WS_VISIBLE) != 0; }

// SW_SHOWNA shows the control without activating it.
void TControl::SetVisible(bool Value) { ShowWindow(FHandle, Value ? SW_SHOWNA : SW_HIDE); }

bool TControl::Enabled() const { return IsWindowEnabled(FHandle) != FALSE; }

void TControl::SetEnabled(bool Value) { EnableWindow(FHandle, Value); }

std::u16string TControl::Caption() const { return WindowCaption(FHandle); }

void TControl::SetCaption(const std::u16string& Value) {
  SetWindowTextW(FHandle, WideZ(Value));
  InvalidateRect(FHandle, nullptr, FALSE);
}

TButton::TButton(TForm& Owner, const TLayoutElement& Element)
    : TButton(Owner, Element, Element.Bool(u"default", false) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) {}

// Shared with TBitBtn, which passes BS_OWNERDRAW. The button type is a single value in the style's
// low bits, so an owner-drawn button cannot also have BS_DEFPUSHBUTTON; FDefault keeps the setting
// for both.
TButton::TButton(TForm& Owner, const TLayoutElement& Element, DWORD Style)
    : TControl(Owner, Element, WC_BUTTONW, Style | WS_TABSTOP, Element.Text(u"caption", u"")),
      FDefault(Element.Bool(u"default", false)) {
  OnClick = Owner.Handler(Element, u"on-click");
}

void TButton::Click() {
  Application().Call([this] {
    if (OnClick) OnClick(this);
  });
}

void TButton::Command(WORD Code) {
  // A disabled button takes no click, also not one that a message fakes.
  if (Code == BN_CLICKED && Enabled()) Click();
}

TBitBtn::TBitBtn(TForm& Owner, const TLayoutElement& Element)
    : TButton(Owner, Element, BS_OWNERDRAW),
      FDoubleBuffered(Element.Bool(u"double-buffered", false)) {}

// Both paths call the same Paint; it must therefore take positions from the rectangle it is given
// and not from Item.
bool TBitBtn::DrawItem(const DRAWITEMSTRUCT& Item) {
  if (FDoubleBuffered) {
    PaintBuffered(Item.hDC, Item.rcItem,
                  [&](HDC dc, const RECT& r) { Paint(dc, r, Item.itemState); });
  } else {
    Paint(Item.hDC, Item.rcItem, Item.itemState);
  }
  return true;
}

void TBitBtn::Paint(HDC DC, const RECT& Rect, UINT State) {
  RECT r = Rect;
  DrawFrameControl(DC, &r, DFC_BUTTON,
                   DFCS_BUTTONPUSH | ((State & ODS_SELECTED) ? DFCS_PUSHED : 0) |
                       ((State & ODS_DISABLED) ? DFCS_INACTIVE : 0));
  // The old font is put back at the end, since a font still selected into a context cannot be
  // deleted.
  HGDIOBJ oldFont = SelectObject(DC, Font());
  SetBkMode(DC, TRANSPARENT);
  SetTextColor(DC, GetSysColor((State & ODS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
  const std::u16string text = Caption();
  RECT textRect = Rect;
  // The text moves one pixel right and down while the button is pressed, along with the pushed
  // frame.
  if (State & ODS_SELECTED) OffsetRect(&textRect, 1, 1);
  DrawTextW(DC, WideZ(text), int(text.size()), &textRect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  if (State & ODS_FOCUS) {
    RECT focus = Rect;
    InflateRect(&focus, -4, -4);
    DrawFocusRect(DC, &focus);
  }
  SelectObject(DC, oldFont);
}

TLabel::TLabel(TForm& Owner, const TLayoutElement& Element)
    : TControl(Owner, Element, WC_STATICW, SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX,
               Element.Text(u"caption", u"")) {}

TProgressBar::TProgressBar(TForm& Owner, const TLayoutElement& Element)
    : TControl(Owner, Element, PROGRESS_CLASSW, 0, u"") {
  if (Element.Has(u"range")) {
    const std::vector<int32_t> range = Element.Ints(u"range", 2);
    SetRange(range[0], range[1]);
  } else {
    SetRange(0, 100);
  }
  // The range has to be set first: it supplies the default position, FMin, and the limits that
  // SetPosition clamps to.
  SetPosition(Element.Int(u"position", FMin));
}

void TProgressBar::SetRange(int32_t Min, int32_t Max) {
  FMin = Min;
  FMax = Max;
  SendMessageW(Handle(), PBM_SETRANGE32, WPARAM(Min), LPARAM(Max));
}

int32_t TProgressBar::Position() const { return int32_t(SendMessageW(Handle(), PBM_GETPOS, 0, 0)); }

// With a range of 0 to 100, 130 becomes 100 and -5 becomes 0.
void TProgressBar::SetPosition(int32_t Value) {
  // The control clamps too, but not every version the same way.
  Value = Value < FMin ? FMin : Value > FMax ? FMax : Value;
  SendMessageW(Handle(), PBM_SETPOS, WPARAM(Value), 0);
}

namespace {
const wchar_t* PictureClass() {
  RegisterClassOnce(kPictureClass, PictureProc, LoadCursorW(nullptr, IDC_ARROW));
  return kPictureClass;
}
}  // namespace

TImage::TImage(TForm& Owner, const TLayoutElement& Element)
    : TControl(Owner, Element, PictureClass(), 0, u"") {
  if (Element.Has(u"picture")) {
    const std::string record = Element.Bytes(u"picture");
    TMemoryStream stream;
    stream.Write(record.data(), int32_t(record.size()));
    stream.SetPosition(0);
    FPicture.ReadData(stream);
    // ReadData has to use up the record exactly; bytes left over mean that the layout's data does
    // not match the picture.
    if (stream.Position() != stream.Size()) {
      Element.Fail(Element.Setting(u"picture"), u"the picture record runs on past its picture");
    }
  }
  // Set after loading, so only later changes of the picture ask for a repaint.
  FPicture.OnChange = [this](TObject*) { InvalidateRect(Handle(), nullptr, FALSE); };
}

// Fills the whole client area with the form's brush before drawing, which is what lets PictureProc
// skip the background erase.
void TImage::Paint(HDC DC) {
  RECT client;
  GetClientRect(Handle(), &client);
  PaintBuffered(DC, client, [&](HDC dc, const RECT& r) {
    FillRect(dc, &r, Owner()->Brush());
    if (TGraphic* graphic = FPicture.Graphic()) {
      // The canvas only borrows dc, so nothing is released when it goes out of scope.
      TCanvas canvas(dc);
      canvas.Draw(0, 0, *graphic);
    }
  });
}

TTimer::TTimer(TForm& Owner, const TLayoutElement& Element)
    : TComponent(Owner, Element),
      FEnabled(Element.Bool(u"enabled", true)),
      FInterval(uint32_t(Element.Int(u"interval", 1000))) {
  OnTimer = Owner.Handler(Element, u"on-timer");
  RegisterClassOnce(kTimerClass, TimerProc, nullptr);
  // A message-only window is never shown and serves just to receive WM_TIMER.
  FWindow = CreateWindowExW(0, kTimerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (!FWindow) Element.Fail(nullptr, u"cannot create its window");
  SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Starts the timer last, once the window can find its object.
  Update();
}

TTimer::~TTimer() {
  KillTimer(FWindow, kTimerId);
  DestroyWindow(FWindow);
}

void TTimer::SetEnabled(bool Value) {
  FEnabled = Value;
  Update();
}

void TTimer::SetInterval(uint32_t Value) {
  FInterval = Value;
  Update();
}

// Stops the timer and starts it again from the current fields, so setting either property begins a
// full new interval. An interval of 0 keeps it stopped even while enabled.
void TTimer::Update() {
  KillTimer(FWindow, kTimerId);
  if (FEnabled && FInterval > 0) SetTimer(FWindow, kTimerId, FInterval, nullptr);
}

void TTimer::Tick() {
  Application().Call([this] {
    if (OnTimer) OnTimer(this);
  });
}
