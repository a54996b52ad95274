/*
 * Supplies the defaults that picture classes share: files and stored records pass through the
 * class's own stream methods, equality compares the bytes written, and shared image data counts
 * its holders.
 */
#include "platform/ui/Graphic.h"

#include "platform/os/FileStream.h"

bool TGraphic::Equals(TGraphic* Graphic) {
  if (!Graphic || &Graphic->GetClass() != &GetClass()) return false;
  // Settles empty pictures first, so WriteData runs only when both have content.
  if (Empty() || Graphic->Empty()) return Empty() && Graphic->Empty();
  TMemoryStream mine, theirs;
  WriteData(mine);
  Graphic->WriteData(theirs);
  return mine.Bytes() == theirs.Bytes();
}

void TGraphic::ReadData(TStream& Stream) { LoadFromStream(Stream); }

void TGraphic::WriteData(TStream& Stream) { SaveToStream(Stream); }

void TGraphic::LoadFromFile(const std::u16string& FileName) {
  TFileStream file(FileName, TFileMode::OpenRead);
  LoadFromStream(file);
}

void TGraphic::SaveToFile(const std::u16string& FileName) {
  TFileStream file(FileName, TFileMode::Create);
  SaveToStream(file);
}

void TGraphic::SetSize(int32_t AWidth, int32_t AHeight) {
  SetWidth(AWidth);
  SetHeight(AHeight);
}

void TGraphic::SetTransparent(bool Value) {
  if (Value == FTransparent) return;
  FTransparent = Value;
  Changed(this);
}

void TGraphic::Changed(TObject* Sender) {
  if (OnChange) OnChange(Sender);
}

void TSharedImage::Release() {
  if (--FRefCount > 0) return;
  // Called before the delete, since a virtual call from the base destructor would no longer reach
  // the derived class.
  FreeHandle();
  delete this;
}
