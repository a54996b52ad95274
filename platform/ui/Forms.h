#pragma once
// Forms made from a stored layout, and the application object that owns them, runs the
// message loop and shows the errors that escape event handlers.
//
// A program's form class derives from TForm, names its layout resource and, in its
// constructor, binds its fields and handlers to the layout's names:
//
//   TMain::TMain() : TForm(u"MAIN") {
//     BindField(u"btnNext", btnNext);
//     BindHandler(u"btnNextClick", [this](TObject* Sender) { btnNextClick(Sender); });
//   }
//   ...
//   Application().Initialize();
//   Main = Application().CreateForm<TMain>();  // makes the windows, then fires OnCreate
//   Application().Run();
//   Application().DestroyForms();              // fires OnDestroy
//
// Only the main thread touches forms; worker threads hand over through RunOnMainThread.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/Object.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GdiObject.h"
#include "platform/ui/Layout.h"

class TForm : public TPersistent {
 public:
  // LayoutName: the RCDATA resource of the program's module that holds the form's layout.
  explicit TForm(std::u16string LayoutName);
  // A layout at hand, for forms that do not come from a resource.
  explicit TForm(TLayout Layout);
  ~TForm() override;

  std::u16string ClassName() const override { return u"TForm"; }
  std::u16string Name() const { return FName; }
  HWND Handle() const { return FHandle; }
  bool HandleAllocated() const { return FHandle != nullptr; }

  std::u16string Caption() const;
  void SetCaption(const std::u16string& Value);
  bool Visible() const;
  void Show();
  void Hide();
  // The form's font and background colour, which its controls share.
  HFONT Font() const { return FFont.Get(); }
  HBRUSH Brush() const { return FBrush.Get(); }

  // The element of that name (ASCII letters in either case), or none. An element the form
  // does not make (the layout's "browser") is none too.
  TComponent* FindComponent(std::u16string_view Name) const;
  template <class T>
  T* Find(std::u16string_view Name) const {
    return dynamic_cast<T*>(FindComponent(Name));
  }
  // The windowed controls in tab order: the layout's tab-order first, then the others in
  // creation order. This is also the order of the child windows (GW_HWNDNEXT).
  std::vector<TControl*> TabOrder() const;
  // The default button, or none.
  TButton* DefaultButton() const { return FDefaultButton; }
  // Makes Button (none: no button) the one Enter presses; a push button shows it by its style.
  void SetDefaultButton(TButton* Button);

  // Asks the form to close: fires OnClose and hides it; closing the main form ends the
  // application's message loop. The form object and its windows stay until DestroyForms.
  void Close();
  // Fires OnDestroy, once, however often it is called.
  void Destroying();

  TNotifyEvent OnCreate;
  TNotifyEvent OnClose;
  TNotifyEvent OnDestroy;

  // The handler a layout names for an element's event; a name the class did not bind raises
  // ELayoutError. No name: no handler.
  TNotifyEvent Handler(const TLayoutElement& Element, std::u16string_view Key) const;

  // Creates the window and the controls from the layout, binds fields and handlers; once.
  void Load();
  // The identifier of the next control's window.
  int NextControlId() { return FNextId++; }

 protected:
  // The field is set to the element of that name when the form loads; the element must be
  // there and of the field's class.
  template <class T>
  void BindField(std::u16string_view Name, T*& Field) {
    FFields.push_back({std::u16string(Name), [&Field](TComponent* c) {
                         Field = dynamic_cast<T*>(c);
                         return Field != nullptr;
                       }});
  }
  void BindHandler(std::u16string_view Name, TNotifyEvent Handler);

 private:
  friend class TFormWindow;
  struct TFieldBinding {
    std::u16string Name;
    std::function<bool(TComponent*)> Set;
  };

  void CreateForm(const TLayoutElement& Element);
  void CreateComponent(const TLayoutElement& Element);
  void ApplyTabOrder(const TLayoutElement& Element);
  LRESULT WindowProc(UINT Message, WPARAM wParam, LPARAM lParam);
  TControl* ControlOf(HWND Window) const;

  std::u16string FLayoutName;
  std::unique_ptr<TLayout> FLayout;
  std::u16string FName;
  HWND FHandle = nullptr;
  TGdiObject<HFONT> FFont;
  TGdiObject<HBRUSH> FBrush;
  TColor FColor = 0;
  std::vector<TFieldBinding> FFields;
  std::map<std::u16string, TNotifyEvent> FHandlers;
  std::vector<std::u16string> FSkipped;
  // Declared after the font and brush, so that the controls go first.
  std::vector<std::unique_ptr<TComponent>> FComponents;
  std::vector<TControl*> FTabOrder;
  TButton* FDefaultButton = nullptr;
  bool FDestroyed = false;
  int FNextId = 100;  // clear of IDOK and IDCANCEL, which the dialog keys send
};

class TApplication {
 public:
  // Shows an error's text; the default is a message box.
  using TErrorDisplay = std::function<void(const std::u16string& Text)>;

  // Makes this thread the main thread (InitMainThread) and loads the common controls; once.
  void Initialize();

  // Makes a form of class T and loads it; the first form is the main form. OnCreate runs
  // through the error display: a fault there leaves the form as far as it got.
  template <class T, class... Args>
  T* CreateForm(Args&&... args) {
    auto form = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = form.get();
    AddForm(std::move(form));
    return raw;
  }
  // Shows the main form and dispatches messages, hand-overs to the main thread included,
  // until Terminate, WM_QUIT, or the main form's window is gone.
  void Run();
  void Terminate();
  // Also when a wait inside a handler took a quit message meant for the loop.
  bool Terminated() const;
  // Dispatches every message that is waiting (timers and paints included, which come only
  // once nothing else is queued), after waiting up to TimeoutMs for the first. A quit
  // message ends the application's loop.
  void ProcessMessages(uint32_t TimeoutMs = 0);

  TForm* MainForm() const { return FMainForm; }
  // Fires every form's OnDestroy (once each, newest form first) and frees the forms; the
  // application is then as before its first form.
  void DestroyForms();
  // The session is ending: the forms close and fire OnDestroy now, as the process may end
  // as soon as the answer is given.
  void EndSession();

  // Runs Fn; an exception that leaves it goes to the error display and no further.
  void Call(const std::function<void()>& Fn) noexcept;
  void ShowException(const std::u16string& Text);
  // Replaces the display (none: the message box again); returns the one before.
  TErrorDisplay SetErrorDisplay(TErrorDisplay Display);

  // The message box's title.
  std::u16string Title = u"Tarvelo Downloader";

  // The form whose top-level window is Window, or none.
  TForm* FormOf(HWND Window) const;

 private:
  void AddForm(std::unique_ptr<TForm> Form);
  // Keyboard handling of a form: Alt+F4 closes, Tab moves and Enter presses the default
  // button. True when the message was taken.
  bool PreTranslate(MSG& Msg);
  void Dispatch(MSG& Msg);

  std::vector<std::unique_ptr<TForm>> FForms;
  TForm* FMainForm = nullptr;
  bool FTerminated = false;
  bool FRunning = false;
  bool FInitialized = false;
  TErrorDisplay FErrorDisplay;
};

// The process's application object. It is never destroyed, so that nothing at process exit
// runs a form's handler after the modules it uses have gone.
TApplication& Application();
