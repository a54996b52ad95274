// The layout text and forms made from small layouts of the test's own: what is read, and
// every fault named with its line.
#include "platform/ui/Layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/Forms.h"
#include "tests/ui/FormTestSupport.h"

namespace {

using ::testing::HasSubstr;

std::string Narrow(const std::u16string& text) { return TextToUtf8(text); }

TEST(LayoutTest, ReadsElementsInOrderWithTheirValues) {
  const TLayout layout = TLayout::Parse(
      "\r\n# a comment before the header\r\n"
      "tarvelo-layout 1\r\n"
      "form F\r\n"
      "  caption \"Gr\xC3\xBC\xC3\x9F \\\"x\\\" \\\\\"\r\n"
      "    # an indented comment\r\n"
      "  client 2 -30\r\n"
      "picture p\r\n"
      "\tpicture $00ff7A\r\n"
      "  tab-order a b-c\r\n"
      "  border-icons\r\n");
  ASSERT_EQ(layout.Elements.size(), 2u);
  const TLayoutElement& form = layout.Elements[0];
  EXPECT_EQ(form.Kind, u"form");
  EXPECT_EQ(form.Name, u"F");
  // Blank lines and comments count: the empty line is 1, the comment 2, the header 3.
  EXPECT_EQ(form.Line, 4);
  EXPECT_EQ(form.Text(u"caption", u""), u"Gr\u00FC\u00DF \"x\" \\");
  EXPECT_EQ(form.Ints(u"client", 2), (std::vector<int32_t>{2, -30}));
  EXPECT_EQ(form.Int(u"missing", 7), 7);
  const TLayoutElement& picture = layout.Elements[1];
  // Two hex digits make a byte, in either case, and a zero byte is kept. The comparison needs the
  // explicit length for that reason.
  EXPECT_EQ(picture.Bytes(u"picture"), std::string("\x00\xFF\x7A", 3));
  EXPECT_EQ(picture.Words(u"tab-order"), (std::vector<std::u16string>{u"a", u"b-c"}));
  // A setting without values reads as an empty list. Has() is what tells it from one that is
  // missing.
  EXPECT_TRUE(picture.Words(u"border-icons").empty());
  EXPECT_TRUE(picture.Has(u"border-icons"));
}

TEST(LayoutTest, FaultsNameTheirLine) {
  // Message is only a part of the expected text. Two rows rest on less obvious rules: 99999999999
  // does not fit 32 bits, and button f clashes with form F because names are compared without
  // regard to case.
  const struct {
    const char* Text;
    const char* Message;
  } rows[] = {
      {"", "Layout is empty"},
      {"form F\n", "line 1: not a layout"},
      {"tarvelo-layout 2\n", "line 1: not a layout"},
      {"tarvelo-layout 1\n  caption \"x\"\n", "line 2: a setting before any element"},
      {"tarvelo-layout 1\nform F\n  caption \"x\n", "line 3: text without its closing quote"},
      {"tarvelo-layout 1\nform F\n  caption \"a\\n\"\n", "line 3: only"},
      {"tarvelo-layout 1\nform F\n  picture $abc\n", "line 3: bytes with an odd count"},
      {"tarvelo-layout 1\nform F\n  client 1 2x\n", "line 3: values must be separated"},
      {"tarvelo-layout 1\nform F\n  client 99999999999\n", "line 3: not a number"},
      {"tarvelo-layout 1\nform F\n  client @\n", "line 3: unexpected character '@'"},
      {"tarvelo-layout 1\nform F\n  \"x\"\n", "line 3: a line starts with a word"},
      {"tarvelo-layout 1\nform\n", "line 2: an element is written as its kind and its name"},
      {"tarvelo-layout 1\nform F G\n", "line 2: an element is written"},
      {"tarvelo-layout 1\nform F\nbutton f\n", "line 3: a second element named f"},
      {"tarvelo-layout 1\nform F\n  client 1\n  client 2\n", "line 4: a second setting client"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Text);
    try {
      TLayout::Parse(row.Text);
      // Reached only if parsing accepted the text. It does not throw, so the catch below cannot
      // hide it.
      ADD_FAILURE() << "no fault";
    } catch (const ELayoutError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.Message));
    }
  }
}

TEST(LayoutTest, ReadersRefuseValuesOfTheWrongShape) {
  const TLayout layout =
      TLayout::Parse("tarvelo-layout 1\nform F\n  a 1 2\n  b yes\n  c \"t\"\n  d 1\n  e x 1\n");
  const TLayoutElement& f = layout.Elements[0];
  // The count must match exactly: the setting holds two numbers and three are asked for.
  EXPECT_THROW(f.Ints(u"a", 3), ELayoutError);
  EXPECT_THROW(f.Bool(u"b", false), ELayoutError);
  EXPECT_THROW(f.Int(u"c", 0), ELayoutError);
  EXPECT_THROW(f.Text(u"d", u""), ELayoutError);
  // A list of words may not contain a number, even after a valid word.
  EXPECT_THROW(f.Words(u"e"), ELayoutError);
  // Ints takes no default, so a missing setting is a fault here, where Int would return the
  // caller's value.
  EXPECT_THROW(f.Ints(u"none", 1), ELayoutError);
  // Reading marks a setting as used even when the reader throws, so this must not throw.
  f.CheckAllUsed();  // every one was read, if in vain
}

// A form class that binds what a test asks for.
class TSmallForm : public TForm {
 public:
  // The handlers are bound in the constructor because on-create and on-click are looked up by name
  // while the form loads; a name not bound by then is a fault.
  explicit TSmallForm(const std::string& Text, bool BindAll = true) : TForm(TLayout::Parse(Text)) {
    if (BindAll) {
      BindHandler(u"Create", [this](TObject*) {
        // Counted before the throw, so a failing Create still shows that it ran once.
        ++Created;
        if (FailCreate) throw Exception(u"creation fault");
      });
      BindHandler(u"Click", [this](TObject*) { ++Clicks; });
    }
  }
  // The field is filled in by Load, not here, so the caller's variable must live at least until
  // then.
  void Bind(TButton*& Field, std::u16string_view Name) { BindField(Name, Field); }
  void Bind(TProgressBar*& Field, std::u16string_view Name) { BindField(Name, Field); }

  int Created = 0;
  int Clicks = 0;
  // Static because CreateForm builds and loads the form in one call, which leaves a test no moment
  // to set it on the object. Each test's TearDown sets it back.
  static inline bool FailCreate = false;
};

const char kSmall[] =
    "tarvelo-layout 1\n"
    "form Small\n"
    "  client 200 100\n"
    "  on-create Create\n"
    "button b\n"
    "  bounds 10 10 50 20\n"
    "  caption \"B\"\n"
    "  on-click Click\n";

class SmallFormTest : public ::testing::Test {
 protected:
  // Forms belong to the application and would otherwise outlive their test, and the next one would
  // find a main form already there.
  void TearDown() override {
    TSmallForm::FailCreate = false;
    Application().DestroyForms();
  }
};

TEST_F(SmallFormTest, LoadFaultsNameTheElement) {
  const struct {
    std::string Text;
    const char* Message;
  } rows[] = {
      {"tarvelo-layout 1\nbutton b\n  bounds 0 0 1 1\n", "does not start with its form"},
      {std::string(kSmall) + "slider s\n", "line 9: s: no element kind slider"},
      {std::string(kSmall) + "  colour 1 2 3\n", "line 9: b: a button has no setting colour"},
      {std::string(kSmall) + "button c\n  bounds 0 0 1 1\n  on-click Clack\n",
       "line 11: c: the form has no handler named Clack"},
      {std::string(kSmall) + "button c\n", "line 9: c: the setting bounds is missing"},
      {std::string(kSmall) + "button c\n  bounds 0 0 1 1\n  default true\n"
                             "button d\n  bounds 0 0 1 1\n  default true\n",
       "line 14: d: a second default button"},
      {std::string(kSmall) + "  font \"Tahoma\"\n", "line 9: b: font takes a quoted face"},
      {"tarvelo-layout 1\nform F\n  client 1 1\n  scaled true\n", "never scaled"},
      {"tarvelo-layout 1\nform F\n  client 1 1\n  tab-order b\n", "line 4: F: no control named b"},
      {"tarvelo-layout 1\nform F\n  client 1 1\n  border-icons close\n", "no border icon close"},
      {"tarvelo-layout 1\nform F\n  client 1 1\npicture p\n  bounds 0 0 1 1\n"
       "  picture $0454426D70\n",
       "Picture class TBmp is not registered"},
      // A picture record whose count leaves bytes over: the picture is one byte short.
      {"tarvelo-layout 1\nform F\n  client 1 1\npicture p\n  bounds 0 0 1 1\n"
       "  picture $00ff\n",
       "line 6: p: the picture record runs on past its picture"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Text);
    try {
      Application().CreateForm<TSmallForm>(row.Text);
      ADD_FAILURE() << "no fault";
    } catch (const Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.Message));
    }
    // A form that failed to load is not kept, and is not the main form.
    EXPECT_EQ(Application().MainForm(), nullptr);
  }
}

TEST_F(SmallFormTest, FieldsBindByNameAndKind) {
  TButton* button = nullptr;
  TProgressBar* bar = nullptr;
  {
    // Made directly and not through CreateForm, so that the field can be bound between
    // construction and Load.
    auto form = std::make_unique<TSmallForm>(kSmall);
    form->Bind(button, u"B");  // names match in either case
    form->Load();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->Name(), u"b");
    EXPECT_EQ(button->Caption(), u"B");
  }
  // Two ways to fail: b exists but is a button and not a progress bar, and no element has the
  // other name. Each needs a fresh form.
  for (const char16_t* name : {u"b", u"nothing"}) {
    auto form = std::make_unique<TSmallForm>(kSmall);
    form->Bind(bar, name);
    EXPECT_THROW(form->Load(), ELayoutError) << Narrow(name);
  }
}

TEST_F(SmallFormTest, FaultInOnCreateIsShownAndTheFormStays) {
  // Must be in place before the form is made, since the error is shown while CreateForm runs.
  TErrorCatcher errors;
  TSmallForm::FailCreate = true;
  // Unlike a fault in the layout, an exception from the handler does not leave CreateForm: it goes
  // to the error display, and the form is returned and kept as the main form.
  TSmallForm* form = Application().CreateForm<TSmallForm>(kSmall);
  EXPECT_EQ(form->Created, 1);
  EXPECT_EQ(errors.Texts, std::vector<std::u16string>{u"creation fault"});
  EXPECT_EQ(Application().MainForm(), form);
  EXPECT_TRUE(IsWindow(form->Handle()));
  EXPECT_EQ(form->Caption(), u"Small");  // no caption in the layout: the form's name
}

TEST_F(SmallFormTest, EnterPressesTheDefaultButtonAndTabSkipsWhatCannotTakeFocus) {
  // The first appended line still belongs to b and makes it the default button. c is disabled and
  // stands between b and d in the tab order.
  const std::string text = std::string(kSmall) +
                           "  default true\n"
                           "button c\n  bounds 70 10 50 20\n  enabled false\n"
                           "button d\n  bounds 130 10 50 20\n";
  TSmallForm* form = Application().CreateForm<TSmallForm>(text);
  form->Show();
  HWND b = form->Find<TButton>(u"b")->Handle();
  HWND d = form->Find<TButton>(u"d")->Handle();
  SetFocus(b);
  // Tab from b skips the disabled c.
  EXPECT_EQ(GetNextDlgTabItem(form->Handle(), b, FALSE), d);
  // The key message is built by hand and given straight to the dialog code, so the test needs
  // neither real input nor a message loop.
  MSG enter{b, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  EXPECT_TRUE(IsDialogMessageW(form->Handle(), &enter));
  // Only b has a click handler, so a count of 1 shows that b was pressed, and pressed once.
  EXPECT_EQ(form->Clicks, 1);
}

// Enter presses the button made the default later, and only the default one shows it by its
// style.
TEST_F(SmallFormTest, EnterPressesTheButtonMadeTheDefault) {
  const std::string text = std::string(kSmall) +
                           "  default true\n"
                           "button c\n  bounds 70 10 50 20\n  on-click Click\n";
  TSmallForm* form = Application().CreateForm<TSmallForm>(text);
  form->Show();
  auto* b = form->Find<TButton>(u"b");
  auto* c = form->Find<TButton>(u"c");
  form->SetDefaultButton(c);
  EXPECT_EQ(form->DefaultButton(), c);
  EXPECT_EQ(GetWindowLongW(b->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
  EXPECT_EQ(GetWindowLongW(c->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(LOWORD(SendMessageW(form->Handle(), DM_GETDEFID, 0, 0)), GetDlgCtrlID(c->Handle()));
  b->SetEnabled(false);  // only a press of c can count
  SetFocus(c->Handle());
  MSG enter{c->Handle(), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  EXPECT_TRUE(IsDialogMessageW(form->Handle(), &enter));
  EXPECT_EQ(form->Clicks, 1);
  form->SetDefaultButton(nullptr);
  EXPECT_EQ(HIWORD(SendMessageW(form->Handle(), DM_GETDEFID, 0, 0)), 0);
  EXPECT_EQ(GetWindowLongW(c->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
}

// A label is a STATIC whose window text is its caption, drawn on the form's colour behind its
// letters too, not on the system's window colour.
TEST_F(SmallFormTest, LabelShowsItsTextOnTheFormsColour) {
  const std::string text =
      "tarvelo-layout 1\n"
      "form Small\n  client 200 100\n  color 0 128 0\n"
      "label l\n  bounds 10 10 180 40\n  caption \"MM MMMM\"\n"
      "  font \"Tahoma\" 20\n";
  TSmallForm* form = Application().CreateForm<TSmallForm>(text);
  auto* label = form->Find<TLabel>(u"l");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(SameTextAscii(WindowClass(label->Handle()), u"Static"));
  EXPECT_EQ(WindowText(label->Handle()), u"MM MMMM");
  label->SetCaption(u"MMMM MMMM");
  EXPECT_EQ(label->Caption(), u"MMMM MMMM");
  form->Show();
  PumpFor(100);
  HDC dc = GetDC(label->Handle());
  int green = 0, white = 0, other = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 180; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      if (c == RGB(0, 128, 0)) {
        ++green;
      } else if (c == RGB(255, 255, 255)) {
        ++white;
      } else {
        ++other;
      }
    }
  }
  ReleaseDC(label->Handle(), dc);
  EXPECT_EQ(white, 0) << "text cells on the window colour";
  EXPECT_GT(other, 0) << "no letters drawn";
  EXPECT_GT(green, other);
}

// While the controls go, the window procedure still answers the dialog code's questions: a
// default button that has gone is no longer named.
WNDPROC gFormProc = nullptr;
std::vector<LRESULT> gDefIdAnswers;
LRESULT CALLBACK AskingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PARENTNOTIFY && LOWORD(wParam) == WM_DESTROY)
    gDefIdAnswers.push_back(SendMessageW(window, DM_GETDEFID, 0, 0));
  return CallWindowProcW(gFormProc, window, message, wParam, lParam);
}

TEST_F(SmallFormTest, NoDefaultButtonIsNamedOnceTheControlsGo) {
  const std::string text = std::string(kSmall) +
                           "  default true\n"
                           "button c\n  bounds 70 10 50 20\n"
                           "button d\n  bounds 130 10 50 20\n";
  TSmallForm* form = Application().CreateForm<TSmallForm>(text);
  const LRESULT before = SendMessageW(form->Handle(), DM_GETDEFID, 0, 0);
  EXPECT_EQ(HIWORD(before), DC_HASDEFID);
  gFormProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(form->Handle(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AskingProc)));
  gDefIdAnswers.clear();
  Application().DestroyForms();
  ASSERT_FALSE(gDefIdAnswers.empty()) << "no control went before the form";
  for (const LRESULT answer : gDefIdAnswers) EXPECT_NE(HIWORD(answer), DC_HASDEFID);
}

}  // namespace
