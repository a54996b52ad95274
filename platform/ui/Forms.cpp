#include "platform/ui/Forms.h"

#include <commctrl.h>

#include <algorithm>

#include "platform/os/MainThread.h"
#include "platform/os/Text.h"

namespace {

const wchar_t kFormClass[] = L"TarveloForm";

}  // namespace

// The window procedure of forms: it finds the form by the pointer stored at creation.
class TFormWindow {
 public:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      auto* form = static_cast<TForm*>(create->lpCreateParams);
      // Set here and not from CreateWindowExW's result, because WindowProc already needs FHandle
      // for the messages that arrive during creation.
      form->FHandle = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages come before WM_NCCREATE has stored the pointer, WM_GETMINMAXINFO for one; they
    // get the default treatment.
    if (!form) return DefWindowProcW(window, message, wParam, lParam);
    LRESULT result = 0;
    // No exception may pass through the system's frames on the way to the message loop.
    bool failed = true;
    Application().Call([&] {
      result = form->WindowProc(message, wParam, lParam);
      failed = false;
    });
    // The last message a window receives. Clearing the handle keeps the destructor from destroying
    // the window a second time and lets Run see that it has gone.
    if (message == WM_NCDESTROY) {
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      form->FHandle = nullptr;
    }
    return failed ? DefWindowProcW(window, message, wParam, lParam) : result;
  }

  static void Register() {
    // No icon in a program without the resources.
    RegisterClassOnce(kFormClass, Proc, LoadCursorW(nullptr, IDC_ARROW),
                      LoadIconW(GetModuleHandleW(nullptr), L"MAINICON"));
  }
};

TForm::TForm(std::u16string LayoutName) : FLayoutName(std::move(LayoutName)) {}

// With FLayout already set, Load does not look for a resource, so the layout name stays empty.
TForm::TForm(TLayout Layout) : FLayout(std::make_unique<TLayout>(std::move(Layout))) {}

TForm::~TForm() {
  // The window procedure still runs while the controls go (focus moves, the dialog code asks
  // for the default button): nothing may point at a control that is gone.
  FDefaultButton = nullptr;
  FTabOrder.clear();
  FComponents.clear();
  if (FHandle) DestroyWindow(FHandle);
}

// Binding a name again replaces its handler. Handler names must match exactly, letter case
// included, unlike element names, which FindComponent compares without regard to ASCII case.
void TForm::BindHandler(std::u16string_view Name, TNotifyEvent Handler) {
  FHandlers[std::u16string(Name)] = std::move(Handler);
}

TNotifyEvent TForm::Handler(const TLayoutElement& Element, std::u16string_view Key) const {
  const std::u16string name = Element.Word(Key);
  if (name.empty()) return {};
  auto found = FHandlers.find(name);
  if (found == FHandlers.end()) {
    Element.Fail(Element.Setting(Key), u"the form has no handler named " + name);
  }
  return found->second;
}

void TForm::Load() {
  // The window handle marks a form as loaded, so a second call does nothing.
  if (FHandle) return;
  if (!FLayout) FLayout = std::make_unique<TLayout>(TLayout::FromResource(FLayoutName));
  const std::vector<TLayoutElement>& elements = FLayout->Elements;
  if (elements.empty() || elements.front().Kind != u"form") {
    throw ELayoutError(u"Layout does not start with its form");
  }
  TFormWindow::Register();
  CreateForm(elements.front());
  for (size_t i = 1; i < elements.size(); ++i) CreateComponent(elements[i]);
  ApplyTabOrder(elements.front());
  // Comes after the form, the components and the tab order have read their settings; any earlier,
  // settings still to be read would count as unused.
  for (const TLayoutElement& element : elements) element.CheckAllUsed();
  // Fields are bound last, when every component exists. Set casts to the field's class and returns
  // false when the element is of another one.
  for (const TFieldBinding& field : FFields) {
    TComponent* component = FindComponent(field.Name);
    if (!component) throw ELayoutError(u"Layout " + FName + u" has no element " + field.Name);
    if (!field.Set(component)) {
      throw ELayoutError(u"Layout " + FName + u": " + field.Name + u" is of another kind");
    }
  }
}

void TForm::CreateForm(const TLayoutElement& Element) {
  FName = Element.Name;
  if (Element.Bool(u"scaled", false)) {
    Element.Fail(Element.Setting(u"scaled"), u"forms are laid out in pixels and never scaled");
  }
  DWORD style = WS_CAPTION | WS_CLIPCHILDREN;
  const std::u16string border = Element.Has(u"border") ? Element.Word(u"border") : u"single";
  if (border == u"sizeable") {
    style |= WS_THICKFRAME;
  } else if (border != u"single") {
    Element.Fail(Element.Setting(u"border"), u"border is single or sizeable");
  }
  for (const std::u16string& icon : Element.Words(u"border-icons")) {
    if (icon == u"system-menu") {
      style |= WS_SYSMENU;
    } else if (icon == u"minimize") {
      style |= WS_MINIMIZEBOX;
    } else if (icon == u"maximize") {
      style |= WS_MAXIMIZEBOX;
    } else {
      Element.Fail(Element.Setting(u"border-icons"), u"no border icon " + icon);
    }
  }
  const DWORD exStyle =
      WS_EX_CONTROLPARENT | (Element.Bool(u"topmost", false) ? WS_EX_TOPMOST : DWORD(0));

  const std::vector<int32_t> client = Element.Ints(u"client", 2);
  RECT frame{0, 0, client[0], client[1]};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  int left = CW_USEDEFAULT, top = CW_USEDEFAULT;
  if (Element.Has(u"position")) {
    if (Element.Word(u"position") != u"desktop-center") {
      Element.Fail(Element.Setting(u"position"), u"position is desktop-center");
    }
    left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  }

  const HFONT font = LayoutFont(Element);
  FFont.Reset(font ? font : MakeFont(u"Tahoma", 11));
  TColor color = GetSysColor(COLOR_BTNFACE);
  if (Element.Has(u"color")) {
    const std::vector<int32_t> rgb = Element.Ints(u"color", 3);
    for (int32_t part : rgb) {
      if (part < 0 || part > 255)
        Element.Fail(Element.Setting(u"color"), u"colour parts are 0-255");
    }
    color = RGB(rgb[0], rgb[1], rgb[2]);
  }
  FColor = color;
  FBrush.Reset(CreateSolidBrush(color));

  OnCreate = Handler(Element, u"on-create");
  OnClose = Handler(Element, u"on-close");
  OnDestroy = Handler(Element, u"on-destroy");

  const std::u16string caption = Element.Text(u"caption", FName);
  if (!CreateWindowExW(exStyle, kFormClass, WideZ(caption), style, left, top, width, height,
                       nullptr, nullptr, GetModuleHandleW(nullptr), this)) {
    Element.Fail(nullptr, u"cannot create its window: " + SysErrorMessage(GetLastError()));
  }
  SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont.Get()), FALSE);
}

void TForm::CreateComponent(const TLayoutElement& Element) {
  std::unique_ptr<TComponent> component;
  const std::u16string& kind = Element.Kind;
  if (kind == u"button") {
    component = std::make_unique<TButton>(*this, Element);
  } else if (kind == u"bitmap-button") {
    component = std::make_unique<TBitBtn>(*this, Element);
  } else if (kind == u"label") {
    component = std::make_unique<TLabel>(*this, Element);
  } else if (kind == u"progress-bar") {
    component = std::make_unique<TProgressBar>(*this, Element);
  } else if (kind == u"picture") {
    component = std::make_unique<TImage>(*this, Element);
  } else if (kind == u"timer") {
    component = std::make_unique<TTimer>(*this, Element);
  } else if (kind == u"browser") {
    // Recorded, never made: nothing shows it or drives it. Its settings stay in the layout as
    // a record of the design.
    for (const TLayoutSetting& s : Element.Settings) s.Used = true;
    FSkipped.push_back(Element.Name);
    return;
  } else {
    Element.Fail(nullptr, u"no element kind " + kind);
  }
  if (auto* button = dynamic_cast<TButton*>(component.get()); button && button->Default()) {
    if (FDefaultButton) Element.Fail(Element.Setting(u"default"), u"a second default button");
    FDefaultButton = button;
  }
  FComponents.push_back(std::move(component));
}

// Puts the named controls first and the rest after them in creation order: with A, B and C created
// and a tab-order of C, A, the result is C, A, B.
void TForm::ApplyTabOrder(const TLayoutElement& Element) {
  FTabOrder.clear();
  for (const std::u16string& name : Element.Words(u"tab-order")) {
    const bool skipped =
        std::any_of(FSkipped.begin(), FSkipped.end(),
                    [&](const std::u16string& s) { return SameTextAscii(s, name); });
    if (skipped) continue;
    // A timer is a component but not a control, so naming one here fails just as an unknown name
    // does.
    auto* control = dynamic_cast<TControl*>(FindComponent(name));
    if (!control) Element.Fail(Element.Setting(u"tab-order"), u"no control named " + name);
    if (std::find(FTabOrder.begin(), FTabOrder.end(), control) != FTabOrder.end()) {
      Element.Fail(Element.Setting(u"tab-order"), name + u" is named twice");
    }
    FTabOrder.push_back(control);
  }
  for (const auto& component : FComponents) {
    auto* control = dynamic_cast<TControl*>(component.get());
    if (control && std::find(FTabOrder.begin(), FTabOrder.end(), control) == FTabOrder.end()) {
      FTabOrder.push_back(control);
    }
  }
  // Tab moves through the child windows in their Z order.
  HWND after = HWND_TOP;
  // Each window is placed directly behind the one before it, so the Z order ends up the same as
  // FTabOrder.
  for (TControl* control : FTabOrder) {
    SetWindowPos(control->Handle(), after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = control->Handle();
  }
}

std::vector<TControl*> TForm::TabOrder() const { return FTabOrder; }

namespace {
// An owner-drawn button keeps its style: it draws its own state.
void SetPushStyle(TButton* Button, DWORD Style) {
  const LONG type = GetWindowLongW(Button->Handle(), GWL_STYLE) & BS_TYPEMASK;
  if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)
    SendMessageW(Button->Handle(), BM_SETSTYLE, Style, TRUE);
}
}  // namespace

void TForm::SetDefaultButton(TButton* Button) {
  if (FDefaultButton) SetPushStyle(FDefaultButton, BS_PUSHBUTTON);
  FDefaultButton = Button;
  if (Button) SetPushStyle(Button, BS_DEFPUSHBUTTON);
}

TComponent* TForm::FindComponent(std::u16string_view Name) const {
  for (const auto& component : FComponents) {
    if (SameTextAscii(component->Name(), Name)) return component.get();
  }
  return nullptr;
}

TControl* TForm::ControlOf(HWND Window) const {
  // The parent is checked before the user data is read as a TControl pointer, which makes sense
  // only for the form's own child windows.
  if (!Window || GetParent(Window) != FHandle) return nullptr;
  return reinterpret_cast<TControl*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
}

std::u16string TForm::Caption() const { return WindowCaption(FHandle); }

void TForm::SetCaption(const std::u16string& Value) { SetWindowTextW(FHandle, WideZ(Value)); }

bool TForm::Visible() const { return FHandle && IsWindowVisible(FHandle); }

void TForm::Show() {
  ShowWindow(FHandle, SW_SHOWNORMAL);
  UpdateWindow(FHandle);
}

void TForm::Hide() { ShowWindow(FHandle, SW_HIDE); }

void TForm::Close() {
  // A fault in OnClose is shown and the form is hidden all the same; the handler has no means here
  // to refuse the close.
  Application().Call([this] {
    if (OnClose) OnClose(this);
  });
  if (FHandle) Hide();
  if (Application().MainForm() == this) Application().Terminate();
}

void TForm::Destroying() {
  if (FDestroyed) return;
  // Set before the handler runs, so a handler that leads back here does not fire again, and one
  // that throws is not repeated.
  FDestroyed = true;
  Application().Call([this] {
    if (OnDestroy) OnDestroy(this);
  });
}

LRESULT TForm::WindowProc(UINT Message, WPARAM wParam, LPARAM lParam) {
  switch (Message) {
    case WM_COMMAND:
      if (TControl* control = ControlOf(reinterpret_cast<HWND>(lParam))) {
        control->Command(HIWORD(wParam));
      }
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      TControl* control = ControlOf(item->hwndItem);
      return control && control->DrawItem(*item);
    }
    case WM_CTLCOLORSTATIC:
      // A label's text cells take the form's colour too.
      SetBkColor(reinterpret_cast<HDC>(wParam), FColor);
      return reinterpret_cast<LRESULT>(FBrush.Get());
    case WM_CTLCOLORBTN:
      return reinterpret_cast<LRESULT>(FBrush.Get());
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(FHandle, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, FBrush.Get());
      return 1;
    }
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(FFont.Get());
    case DM_GETDEFID:
      if (!FDefaultButton) return 0;
      return MAKELRESULT(GetDlgCtrlID(FDefaultButton->Handle()), DC_HASDEFID);
    case WM_CLOSE:
      Close();
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        Close();
        return 0;
      }
      break;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) Application().EndSession();
      return 0;
    case WM_DESTROY:
      if (Application().MainForm() == this) Application().Terminate();
      return 0;
  }
  return DefWindowProcW(FHandle, Message, wParam, lParam);
}

void TApplication::Initialize() {
  if (FInitialized) return;
  InitMainThread();
  // The keys work as in the main loop while the main thread waits elsewhere (a fetch).
  SetMainThreadMessageHook(
      [](void* Msg) { return Application().PreTranslate(*static_cast<MSG*>(Msg)); });
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  FInitialized = true;
}

void TApplication::AddForm(std::unique_ptr<TForm> Form) {
  Initialize();
  TForm* form = Form.get();
  FForms.push_back(std::move(Form));
  const bool first = !FMainForm;
  if (first) FMainForm = form;
  try {
    form->Load();
  } catch (...) {
    // Cleared before the form is freed: its WM_DESTROY would otherwise see the main form going and
    // terminate the application.
    if (first) FMainForm = nullptr;
    FForms.pop_back();
    throw;
  }
  Call([form] {
    if (form->OnCreate) form->OnCreate(form);
  });
}

void TApplication::Run() {
  if (!FMainForm || FTerminated) return;
  FMainForm->Show();
  FRunning = true;
  while (!FTerminated && FMainForm && FMainForm->HandleAllocated()) {
    // A wait inside a handler may have taken the quit message.
    if (MainThreadEnding()) {
      FTerminated = true;
      break;
    }
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      FTerminated = true;
      SetMainThreadEnding(true);
      break;
    }
    Dispatch(msg);
  }
  FRunning = false;
}

void TApplication::ProcessMessages(uint32_t TimeoutMs) {
  MsgWaitForMultipleObjectsEx(0, nullptr, TimeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      FTerminated = true;
      SetMainThreadEnding(true);
      return;
    }
    Dispatch(msg);
  }
}

bool TApplication::Terminated() const { return FTerminated || MainThreadEnding(); }

void TApplication::Terminate() {
  FTerminated = true;
  // Waits inside handlers (a fetch) give up, and nothing new is started.
  SetMainThreadEnding(true);
  // Wakes the loop's wait; outside the loop there is no one to wake, and a quit message left
  // in the queue would end the next loop at once.
  if (FRunning) PostQuitMessage(0);
}

void TApplication::Dispatch(MSG& Msg) {
  if (PreTranslate(Msg)) return;
  TranslateMessage(&Msg);
  DispatchMessageW(&Msg);
}

bool TApplication::PreTranslate(MSG& Msg) {
  if (!Msg.hwnd) return false;
  // The message usually belongs to the focused control, while FormOf knows only the forms' own
  // top-level windows.
  HWND root = GetAncestor(Msg.hwnd, GA_ROOT);
  TForm* form = FormOf(root);
  if (!form) return false;
  // Without a system menu the system does not close on Alt+F4 by itself.
  if (Msg.message == WM_SYSKEYDOWN && Msg.wParam == VK_F4) {
    form->Close();
    return true;
  }
  // When this returns true it has already processed the message, so Dispatch must not send it on
  // again.
  return IsDialogMessageW(root, &Msg) != FALSE;
}

TForm* TApplication::FormOf(HWND Window) const {
  if (!Window) return nullptr;
  for (const auto& form : FForms) {
    if (form->Handle() == Window) return form.get();
  }
  return nullptr;
}

void TApplication::DestroyForms() {
  while (!FForms.empty()) {
    FForms.back()->Destroying();
    FForms.pop_back();
  }
  FMainForm = nullptr;
  FTerminated = false;
  SetMainThreadEnding(false);
}

void TApplication::EndSession() {
  if (FMainForm) FMainForm->Close();
  // Only the handlers run here; the forms stay allocated, and a later DestroyForms does not fire
  // OnDestroy twice.
  for (auto form = FForms.rbegin(); form != FForms.rend(); ++form) (*form)->Destroying();
}

void TApplication::Call(const std::function<void()>& Fn) noexcept {
  try {
    Fn();
  } catch (const Exception& e) {
    ShowException(e.Message);
  } catch (const std::exception& e) {
    ShowException(Utf8ToText(e.what()));
  } catch (...) {
    ShowException(u"An unknown error has occurred");
  }
}

void TApplication::ShowException(const std::u16string& Text) {
  try {
    if (FErrorDisplay) return FErrorDisplay(Text);
    HWND owner = FMainForm ? FMainForm->Handle() : nullptr;
    MessageBoxW(owner, WideZ(Text), WideZ(Title), MB_OK | MB_ICONERROR);
  } catch (...) {
    // The display itself failed (out of memory): the loop must go on all the same.
  }
}

TApplication::TErrorDisplay TApplication::SetErrorDisplay(TErrorDisplay Display) {
  // After the swap, Display holds the previous function, which goes back to the caller so that it
  // can be restored.
  std::swap(FErrorDisplay, Display);
  return Display;
}

TApplication& Application() {
  static TApplication* application = new TApplication;
  return *application;
}
