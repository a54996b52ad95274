#pragma once
// The picture container: it owns one picture of any registered class, reads and writes it as
// a record of the stored window layout, and loads files by their extension. Beside it the
// process-wide registry of picture formats: extension, description and class.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Stream.h"
#include "platform/ui/Graphic.h"

struct TFileFormat {
  std::u16string Extension;  // lower case, without the dot
  std::u16string Description;
  const TGraphicClass* GraphicClass;
};

class TPicture : public TPersistent {
 public:
  TPicture();
  ~TPicture() override;

  std::u16string ClassName() const override { return u"TPicture"; }

  // The picture held, or none.
  TGraphic* Graphic() const { return FGraphic.get(); }
  // Holds a copy of Value, of Value's own class (none: holds nothing).
  void SetGraphic(TGraphic* Value);
  int32_t Width() const { return FGraphic ? FGraphic->Width() : 0; }
  int32_t Height() const { return FGraphic ? FGraphic->Height() : 0; }

  // A picture of the class registered for the file's extension; an extension that no class
  // has raises EInvalidGraphic. Nothing changes when the load fails.
  void LoadFromFile(const std::u16string& FileName);
  // The picture in its own class's format; nothing for an empty container.
  void SaveToFile(const std::u16string& FileName);

  // Another container: a copy of its picture. A picture: a copy of it. None: nothing held.
  void Assign(TPersistent* Source) override;

  // The layout record: one length byte, the class name in ASCII, then the picture's own
  // WriteData record. A container holding nothing writes the length 0 alone.
  void WriteData(TStream& Stream);
  // Reads a record that WriteData wrote: looks the class name up in the registry, makes a
  // picture of that class and lets it read the rest. An unregistered name raises
  // EInvalidGraphic; nothing changes when the read fails.
  void ReadData(TStream& Stream);

  // Fired whenever the picture held changes, or is replaced.
  TNotifyEvent OnChange;

  // The registry. A later registration of an extension wins over an earlier one; the
  // platform itself registers "bmp" for TBitmap.
  static void RegisterFileFormat(std::u16string_view Extension, std::u16string_view Description,
                                 const TGraphicClass& GraphicClass);
  // Removes every format of the class.
  static void UnregisterGraphicClass(const TGraphicClass& GraphicClass);
  // By class name (ASCII letters in either case), or none.
  static const TGraphicClass* FindGraphicClass(std::u16string_view ClassName);
  // By extension, with or without the dot, in either case, or none.
  static const TGraphicClass* FindFileFormat(std::u16string_view Extension);
  // The file name's extension as given, without the dot; none when its last part has no dot.
  static std::u16string ExtensionOf(const std::u16string& FileName);
  // Every registered format, in the order of registration.
  static std::vector<TFileFormat> FileFormats();

 private:
  void Replace(std::unique_ptr<TGraphic> Graphic);
  void Changed(TObject* Sender);

  std::unique_ptr<TGraphic> FGraphic;
};
