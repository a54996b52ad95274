/*
 * Holds one graphic and swaps it as a whole, with a registry that finds graphic classes by
 * extension or by class name. Loading, reading and assigning first build a complete new graphic
 * and then pass it to Replace, so an exception on the way leaves the old one in place. Replace
 * also links the graphic's change event to the container's, so listeners hear of edits and swaps
 * alike.
 */
#include "platform/ui/Picture.h"

#include <algorithm>

#include "platform/os/Text.h"
#include "platform/ui/Bitmap.h"

namespace {

std::vector<TFileFormat>& Registry() {
  // Made on first use, so that classes may register from any start-up code.
  static std::vector<TFileFormat> formats{{u"bmp", u"Bitmaps", &TBitmap::Class}};
  return formats;
}

// Drops a single leading dot, so ".BMP" and "bmp" both become "bmp". Registration and lookup both
// use it, which lets them compare exactly.
std::u16string NormalExtension(std::u16string_view extension) {
  if (!extension.empty() && extension.front() == u'.') extension.remove_prefix(1);
  return AsciiLowerCase(extension);
}

}  // namespace

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

// Takes ownership; null empties the container. The old graphic is destroyed before OnChange fires,
// so a listener must not use a pointer it kept to it.
void TPicture::Replace(std::unique_ptr<TGraphic> Graphic) {
  // Captures this, which holds because the container owns the graphic and cannot itself be copied.
  if (Graphic) Graphic->OnChange = [this](TObject* sender) { Changed(sender); };
  FGraphic = std::move(Graphic);
  Changed(this);
}

void TPicture::Changed(TObject*) {
  // Listeners get the container as sender, not the graphic that changed.
  if (OnChange) OnChange(this);
}

void TPicture::SetGraphic(TGraphic* Value) {
  // Setting the graphic already held makes no copy and fires no event. It also covers a container
  // assigned to itself.
  if (Value == FGraphic.get()) return;
  std::unique_ptr<TGraphic> copy;
  if (Value) {
    copy = Value->GetClass().Create();
    copy->Assign(Value);
  }
  Replace(std::move(copy));
}

void TPicture::LoadFromFile(const std::u16string& FileName) {
  const std::u16string extension = ExtensionOf(FileName);
  const TGraphicClass* graphicClass = FindFileFormat(extension);
  if (!graphicClass) {
    throw EInvalidGraphic(u"Unknown picture file extension (." + AsciiLowerCase(extension) + u")");
  }
  std::unique_ptr<TGraphic> graphic = graphicClass->Create();
  graphic->LoadFromFile(FileName);
  Replace(std::move(graphic));
}

void TPicture::SaveToFile(const std::u16string& FileName) {
  if (FGraphic) FGraphic->SaveToFile(FileName);
}

void TPicture::Assign(TPersistent* Source) {
  if (!Source) return Replace(nullptr);
  if (auto* picture = dynamic_cast<TPicture*>(Source)) return SetGraphic(picture->Graphic());
  if (auto* graphic = dynamic_cast<TGraphic*>(Source)) return SetGraphic(graphic);
  // Other sources get the chance to fill this container through their AssignTo.
  TPersistent::Assign(Source);
}

void TPicture::WriteData(TStream& Stream) {
  std::string name;
  if (FGraphic) name = TextToAnsi(FGraphic->ClassName());
  // The length must fit in one byte. Checked before writing, so a refused name leaves nothing in
  // the stream.
  if (name.size() > 255) throw EInvalidGraphic(u"Picture class name too long to store");
  const auto length = static_cast<uint8_t>(name.size());
  if (Stream.Write(&length, 1) != 1 ||
      Stream.Write(name.data(), length) != static_cast<int32_t>(length)) {
    throw EInvalidGraphic(u"Cannot write the picture record");
  }
  if (FGraphic) FGraphic->WriteData(Stream);
}

void TPicture::ReadData(TStream& Stream) {
  uint8_t length = 0;
  if (Stream.Read(&length, 1) != 1) throw EInvalidGraphic(u"Picture record is cut short");
  // Length 0 is the mark of an empty container, and no graphic record follows it.
  if (length == 0) return Replace(nullptr);
  std::string name(length, '\0');
  if (Stream.Read(name.data(), length) != length) {
    throw EInvalidGraphic(u"Picture record is cut short");
  }
  const TGraphicClass* graphicClass = FindGraphicClass(AsciiToText(name));
  if (!graphicClass) {
    throw EInvalidGraphic(u"Picture class " + AsciiToText(name) + u" is not registered");
  }
  std::unique_ptr<TGraphic> graphic = graphicClass->Create();
  // On failure the container is unchanged, but the stream has already moved past the name.
  graphic->ReadData(Stream);
  Replace(std::move(graphic));
}

std::u16string TPicture::ExtensionOf(const std::u16string& FileName) {
  const size_t dot = FileName.find_last_of(u'.');
  const size_t slash = FileName.find_last_of(u"\\/:");
  // A dot before the last separator belongs to a folder: "C:\a.b\file" has no extension, while
  // "x.tar.gz" gives "gz".
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
  return FileName.substr(dot + 1);
}

void TPicture::RegisterFileFormat(std::u16string_view Extension, std::u16string_view Description,
                                  const TGraphicClass& GraphicClass) {
  Registry().push_back(
      TFileFormat{NormalExtension(Extension), std::u16string(Description), &GraphicClass});
}

void TPicture::UnregisterGraphicClass(const TGraphicClass& GraphicClass) {
  auto& formats = Registry();
  // Compares addresses, so registering and removing must use the same class object.
  std::erase_if(formats, [&](const TFileFormat& f) { return f.GraphicClass == &GraphicClass; });
}

const TGraphicClass* TPicture::FindGraphicClass(std::u16string_view ClassName) {
  for (const TFileFormat& f : Registry()) {
    if (SameTextAscii(f.GraphicClass->Name, ClassName)) return f.GraphicClass;
  }
  return nullptr;
}

const TGraphicClass* TPicture::FindFileFormat(std::u16string_view Extension) {
  const std::u16string wanted = NormalExtension(Extension);
  if (wanted.empty()) return nullptr;
  const auto& formats = Registry();
  // Searches from the back so that the latest registration wins. Earlier entries stay in the list:
  // if a second class takes "bmp" and is then unregistered, TBitmap is found again.
  auto found = std::find_if(formats.rbegin(), formats.rend(),
                            [&](const TFileFormat& f) { return f.Extension == wanted; });
  return found == formats.rend() ? nullptr : found->GraphicClass;
}

// Returns a copy, so the caller's list does not follow later registrations.
std::vector<TFileFormat> TPicture::FileFormats() { return Registry(); }
