// The picture container and its registry, over a picture class of the test's own whose data
// is plain text, so that the record and the look-ups show without any imaging service.
#include "platform/ui/Picture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/FileStream.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Canvas.h"

namespace {

// A picture whose content is the bytes it was given; its record is a length byte and those
// bytes, so that a reader that takes too much or too little shows.
class TTextGraphic : public TGraphic {
 public:
  // The tests tell classes apart by the address of this descriptor, which pairs the name used in
  // records with a function that makes an instance.
  static const TGraphicClass Class;
  const TGraphicClass& GetClass() const override { return Class; }

  // A source of this class or a derived one is copied. Any other, and null, goes to the base,
  // which raises EAssignError with the names of both classes.
  void Assign(TPersistent* Source) override {
    if (auto* text = dynamic_cast<TTextGraphic*>(Source)) {
      Text = text->Text;
      return Changed(this);
    }
    TGraphic::Assign(Source);
  }
  void Draw(TCanvas&, const TRect&) override {}
  bool GetEmpty() const override { return Text.empty(); }
  int32_t GetHeight() const override { return Text.empty() ? 0 : 1; }
  int32_t GetWidth() const override { return int32_t(Text.size()); }
  void SetHeight(int32_t) override {}
  void SetWidth(int32_t) override {}
  // Reads the length byte and then that many bytes into a local string; Text is set only once both
  // reads have succeeded, so a record cut short leaves the old content. A length of 0 is valid and
  // gives an empty picture.
  void LoadFromStream(TStream& Stream) override {
    uint8_t n = 0;
    if (Stream.Read(&n, 1) != 1) throw EInvalidGraphic(u"no text");
    std::string text(n, '\0');
    if (Stream.Read(text.data(), n) != n) throw EInvalidGraphic(u"text cut short");
    Text = text;
    Changed(this);
  }
  // The count is one byte, so a text may be at most 255 bytes long: 256 would be written as 0.
  void SaveToStream(TStream& Stream) override {
    const auto n = uint8_t(Text.size());
    Stream.Write(&n, 1);
    Stream.Write(Text.data(), n);
  }
  void LoadFromClipboardFormat(UINT, HANDLE, HPALETTE) override {}
  void SaveToClipboardFormat(UINT&, HANDLE&, HPALETTE&) override {}

  // Lets a test signal a change as a decoder would.
  void Touch() { Changed(this); }

  // Tests set this directly, which signals no change; Assign, LoadFromStream and Touch do.
  std::string Text;
};
const TGraphicClass TTextGraphic::Class{u"TTextGraphic", &CreateGraphic<TTextGraphic>};

// A second class, for "latest registration wins" and for class mismatches.
class TOtherGraphic : public TTextGraphic {
 public:
  // Hides the base's descriptor, so an instance differs from TTextGraphic in its class and nothing
  // else: content and record code are inherited.
  static const TGraphicClass Class;
  const TGraphicClass& GetClass() const override { return Class; }
};
const TGraphicClass TOtherGraphic::Class{u"TOtherGraphic", &CreateGraphic<TOtherGraphic>};

std::string Bytes(TMemoryStream& s) { return s.Bytes(); }

// Registers the test classes for one test and removes them again.
class PictureTest : public ::testing::Test {
 protected:
  // One extension is given bare and one with a dot and a capital, so that the look-ups show both
  // being brought to one form. TOtherGraphic is left out, as some tests need an unregistered
  // class.
  void SetUp() override {
    TPicture::RegisterFileFormat(u"txt", u"Text pictures", TTextGraphic::Class);
    TPicture::RegisterFileFormat(u".Text", u"Text pictures", TTextGraphic::Class);
  }
  // The registry is reached through static functions and shared between tests, so entries left
  // behind would reach later ones. TOtherGraphic is removed even after tests that never registered
  // it.
  void TearDown() override {
    TPicture::UnregisterGraphicClass(TTextGraphic::Class);
    TPicture::UnregisterGraphicClass(TOtherGraphic::Class);
  }
};

TEST_F(PictureTest, LooksClassesUpByNameAndExtension) {
  EXPECT_EQ(TPicture::FindGraphicClass(u"TTextGraphic"), &TTextGraphic::Class);
  EXPECT_EQ(TPicture::FindGraphicClass(u"ttextgraphic"), &TTextGraphic::Class);
  EXPECT_EQ(TPicture::FindGraphicClass(u"TTextGraphi"), nullptr);
  EXPECT_EQ(TPicture::FindGraphicClass(u"TOtherGraphic"), nullptr);
  for (const char16_t* ext : {u"txt", u".txt", u"TXT", u"text", u".TeXt"}) {
    EXPECT_EQ(TPicture::FindFileFormat(ext), &TTextGraphic::Class) << TextToUtf8(ext);
  }
  EXPECT_EQ(TPicture::FindFileFormat(u""), nullptr);
  EXPECT_EQ(TPicture::FindFileFormat(u"."), nullptr);
  EXPECT_EQ(TPicture::FindFileFormat(u"tx"), nullptr);
  // The platform's own format is there from the start.
  EXPECT_EQ(TPicture::FindFileFormat(u"bmp"), &TBitmap::Class);
  EXPECT_EQ(TPicture::FindGraphicClass(u"TBitmap"), &TBitmap::Class);
}

TEST_F(PictureTest, KeepsRegistrationOrderAndTheLatestExtensionWins) {
  // The new entry is added beside the old one for txt and does not replace it, which is why txt
  // goes back to TTextGraphic once TOtherGraphic is unregistered.
  TPicture::RegisterFileFormat(u"txt", u"Other", TOtherGraphic::Class);
  EXPECT_EQ(TPicture::FindFileFormat(u"txt"), &TOtherGraphic::Class);
  EXPECT_EQ(TPicture::FindFileFormat(u"text"), &TTextGraphic::Class);

  std::vector<std::u16string> seen;
  for (const TFileFormat& f : TPicture::FileFormats()) {
    if (f.GraphicClass == &TTextGraphic::Class || f.GraphicClass == &TOtherGraphic::Class) {
      seen.push_back(f.Extension + u"=" + f.Description);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"txt=Text pictures", u"text=Text pictures",
                                               u"txt=Other"}));

  // Unregistering a class takes every extension of it, and only its.
  TPicture::UnregisterGraphicClass(TOtherGraphic::Class);
  EXPECT_EQ(TPicture::FindFileFormat(u"txt"), &TTextGraphic::Class);
  TPicture::UnregisterGraphicClass(TTextGraphic::Class);
  EXPECT_EQ(TPicture::FindFileFormat(u"txt"), nullptr);
  EXPECT_EQ(TPicture::FindFileFormat(u"text"), nullptr);
  EXPECT_EQ(TPicture::FindGraphicClass(u"TTextGraphic"), nullptr);
  EXPECT_EQ(TPicture::FindFileFormat(u"bmp"), &TBitmap::Class);
}

TEST_F(PictureTest, RecordIsTheClassNameThenThePicturesOwnRecord) {
  TTextGraphic text;
  text.Text = "hello";
  TPicture picture;
  picture.SetGraphic(&text);
  TMemoryStream record;
  picture.WriteData(record);
  // 0x0C is 12, the length of the class name, and 0x05 is the length of the text.
  EXPECT_EQ(Bytes(record), std::string("\x0CTTextGraphic\x05hello"));

  // Read back by the class name, followed by bytes that are not the picture's.
  record.Write("tail", 4);
  record.SetPosition(0);
  TPicture back;
  int changes = 0;
  back.OnChange = [&](TObject*) { ++changes; };
  back.ReadData(record);
  ASSERT_NE(back.Graphic(), nullptr);
  EXPECT_EQ(&back.Graphic()->GetClass(), &TTextGraphic::Class);
  EXPECT_EQ(static_cast<TTextGraphic*>(back.Graphic())->Text, "hello");
  // Length byte, 12 name characters, text length byte and 5 text bytes make 19, so reading stopped
  // just before the four bytes of the tail.
  EXPECT_EQ(record.Position(), 1 + 12 + 1 + 5);
  EXPECT_GE(changes, 1);
}

TEST_F(PictureTest, EmptyContainerWritesALengthOfZeroAndReadsBackEmpty) {
  TPicture picture;
  TMemoryStream record;
  picture.WriteData(record);
  // Built with a count because a string made from the literal "\0" would be empty.
  EXPECT_EQ(Bytes(record), std::string(1, '\0'));
  TTextGraphic text;
  text.Text = "x";
  TPicture back;
  // Filled first, so that a null graphic afterwards shows that reading has cleared it.
  back.SetGraphic(&text);
  record.SetPosition(0);
  back.ReadData(record);
  EXPECT_EQ(back.Graphic(), nullptr);
}

TEST_F(PictureTest, RecordsThatCannotBeReadLeaveTheContainerAsItWas) {
  // Each record breaks at a different step: no length byte at all, 8 of 12 name characters, a full
  // name that is not registered, and 3 of the 5 text bytes promised.
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"nothing", ""},
      {"name cut short", std::string("\x0CTTextGra")},
      {"unregistered class", std::string("\x0DTOtherGraphic\x01x")},
      {"class data cut short", std::string("\x0CTTextGraphic\x05hel")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTextGraphic text;
    text.Text = "kept";
    TPicture picture;
    picture.SetGraphic(&text);
    TMemoryStream record;
    record.Write(c.record.data(), int32_t(c.record.size()));
    record.SetPosition(0);
    EXPECT_THROW(picture.ReadData(record), EInvalidGraphic);
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_EQ(static_cast<TTextGraphic*>(picture.Graphic())->Text, "kept");
  }
}

TEST_F(PictureTest, UnregisteredNameIsNamedInTheError) {
  TMemoryStream record;
  // 16 is 1 + 13 + 1 + 1 and leaves out the literal's own terminating zero.
  record.Write("\x0DTOtherGraphic\x01x", 16);
  record.SetPosition(0);
  TPicture picture;
  try {
    picture.ReadData(record);
    FAIL() << "no error";
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.Message, u"Picture class TOtherGraphic is not registered");
  }
}

TEST_F(PictureTest, HoldsCopiesAndPassesTheirChangesOn) {
  TTextGraphic text;
  text.Text = "abc";
  TPicture picture;
  int changes = 0;
  picture.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &picture);
    ++changes;
  };
  picture.SetGraphic(&text);
  ASSERT_NE(picture.Graphic(), nullptr);
  EXPECT_NE(picture.Graphic(), &text);
  EXPECT_EQ(static_cast<TTextGraphic*>(picture.Graphic())->Text, "abc");
  EXPECT_EQ(picture.Width(), 3);
  // The number of signals SetGraphic raises is left open, so the count is noted here; the single
  // Touch after it must add exactly one.
  const int afterSet = changes;
  EXPECT_GE(afterSet, 1);
  static_cast<TTextGraphic*>(picture.Graphic())->Touch();
  EXPECT_EQ(changes, afterSet + 1);

  TPicture copy;
  copy.Assign(&picture);
  EXPECT_EQ(static_cast<TTextGraphic*>(copy.Graphic())->Text, "abc");
  // Null empties a container, whereas TTextGraphic's own Assign throws on it.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Graphic(), nullptr);
  EXPECT_EQ(copy.Width(), 0);
}

TEST_F(PictureTest, LoadsFilesByExtension) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto path = dir / "tarvelo-picture-test.TXT";
  {
    // The enclosing block closes the file before the picture opens it for reading.
    TFileStream file(path.u16string(), TFileMode::Create);
    // The literal is in two parts because a, b and c are hex digits: "\x03abc" would be read as
    // one escape. The 4 bytes are the length and three letters.
    file.Write(
        "\x03"
        "abc",
        4);
  }
  TPicture picture;
  picture.LoadFromFile(path.u16string());
  ASSERT_NE(picture.Graphic(), nullptr);
  EXPECT_EQ(static_cast<TTextGraphic*>(picture.Graphic())->Text, "abc");

  const auto unknown = dir / "tarvelo-picture-test.xyz";
  // The copy has the same content, so the extension alone can make this load fail. Overwriting
  // copes with a file left by an earlier run.
  std::filesystem::copy_file(path, unknown, std::filesystem::copy_options::overwrite_existing);
  try {
    picture.LoadFromFile(unknown.u16string());
    FAIL() << "no error";
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.Message, u"Unknown picture file extension (.xyz)");
  }
  EXPECT_EQ(static_cast<TTextGraphic*>(picture.Graphic())->Text, "abc");
  std::filesystem::remove(path);
  std::filesystem::remove(unknown);
}

TEST_F(PictureTest, AssignBetweenStrangersNamesBothClasses) {
  TTextGraphic text;
  TBitmap bitmap;
  try {
    text.Assign(&bitmap);
    FAIL() << "no error";
  } catch (const EAssignError& e) {
    EXPECT_EQ(e.Message, u"Cannot assign a TBitmap to a TTextGraphic");
  }
  try {
    text.Assign(nullptr);
    FAIL() << "no error";
  } catch (const EAssignError& e) {
    EXPECT_EQ(e.Message, u"Cannot assign a nil to a TTextGraphic");
  }
}

TEST_F(PictureTest, EqualsComparesClassAndRecord) {
  TTextGraphic a, b, emptyA, emptyB;
  TOtherGraphic other;
  // other carries the same text and so writes the same record; only its class makes it unequal.
  a.Text = b.Text = other.Text = "same";
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(&other));
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_TRUE(emptyA.Equals(&emptyB));
  EXPECT_FALSE(a.Equals(&emptyA));
  b.Text = "diff";
  EXPECT_FALSE(a.Equals(&b));
}

}  // namespace
