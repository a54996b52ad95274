// tarvelo-image: converts a picture through the picture classes as the program has them
// (the class registered for each file's extension), or prints what a picture file is.
#include "tools/tarvelo-image/TarveloImage.h"

#include <stdio.h>

#include <exception>
#include <memory>

#include "imaging/GPGraphics.h"
#include "platform/os/Text.h"
#include "platform/ui/Picture.h"

namespace {

const char kUsage[] =
    "usage: tarvelo-image IN OUT\n"
    "       tarvelo-image --info FILE\n"
    "IN OUT loads IN with the picture class registered for its extension, assigns it to the\n"
    "class registered for OUT's extension and saves OUT (so .png to .gif reduces the colours).\n"
    "Extensions: bmp, jfif, jpeg, jpg, png, gif, tif, tiff.\n"
    "--info prints: width=<w> height=<h> pixelformat=<bits|device|custom>\n"
    "               format=<jpeg|png|gif|tiff|bmp|icon|other>\n"
    "Exit code: 0 on success, 1 when a picture cannot be read or written, 2 for bad arguments.\n";

int Usage(const std::string& why) {
  fputs(("tarvelo-image: " + why + "\n" + kUsage).c_str(), stderr);
  return 2;
}

// A picture of the class registered for the file's extension.
std::unique_ptr<TGraphic> GraphicFor(const std::u16string& fileName) {
  // Only the name decides the class; the file is not opened here. An unknown extension throws,
  // which RunTarveloImage turns into a message and exit code 1.
  const std::u16string extension = TPicture::ExtensionOf(fileName);
  const TGraphicClass* graphicClass = TPicture::FindFileFormat(extension);
  if (!graphicClass) {
    throw EInvalidGraphic(u"Unknown picture file extension (." + AsciiLowerCase(extension) +
                          u") of " + fileName);
  }
  return graphicClass->Create();
}

// The number is the bits per pixel as text. A format without a case of its own prints as "custom".
const char* PixelFormatName(TPixelFormat format) {
  switch (format) {
    case pfDevice:
      return "device";
    case pf1bit:
      return "1";
    case pf4bit:
      return "4";
    case pf8bit:
      return "8";
    case pf15bit:
      return "15";
    case pf16bit:
      return "16";
    case pf24bit:
      return "24";
    case pf32bit:
      return "32";
    default:
      return "custom";
  }
}

const char* FormatName(const GUID& format) {
  using namespace Gdiplus;
  if (format == ImageFormatJPEG) return "jpeg";
  if (format == ImageFormatPNG) return "png";
  if (format == ImageFormatGIF) return "gif";
  if (format == ImageFormatTIFF) return "tiff";
  // GDI+ reports the memory format for a bitmap that was not decoded from a file format, so both
  // count as bmp.
  if (format == ImageFormatBMP || format == ImageFormatMemoryBMP) return "bmp";
  if (format == ImageFormatIcon) return "icon";
  return "other";
}

// Whatever the file's extension: GDI+ says what it is.
void PrintInfo(const std::u16string& fileName) {
  // The picture lives only within this call, so it is gone before the caller's GDI+ session ends.
  TGPGraphic picture;
  picture.LoadFromFile(fileName);
  printf("width=%d height=%d pixelformat=%s format=%s\n", int(picture.Width()),
         int(picture.Height()), PixelFormatName(picture.PixelFormat()),
         FormatName(picture.ImageFormat()));
}

// Both objects are made before anything is loaded, so an unknown output extension fails before the
// input is read or the output touched. Assign does the conversion between the two classes; for
// `a.png b.gif` the GIF side receives the PNG picture and saves it.
void Convert(const std::u16string& in, const std::u16string& out) {
  std::unique_ptr<TGraphic> source = GraphicFor(in);
  std::unique_ptr<TGraphic> target = GraphicFor(out);
  source->LoadFromFile(in);
  target->Assign(source.get());
  target->SaveToFile(out);
}

}  // namespace

int RunTarveloImage(const std::vector<std::u16string>& args) {
  const bool info = !args.empty() && args[0] == u"--info";
  // Both forms take exactly two arguments, `--info FILE` or `IN OUT`, so one count serves both and
  // only the message differs.
  if (args.size() != 2) return Usage(info ? "--info takes one file" : "IN and OUT expected");
  // Starting at 1 skips --info itself, which the test for "--" would refuse. A file whose name
  // begins with two dashes can still be given as "./--name".
  for (size_t i = info ? 1 : 0; i < args.size(); ++i) {
    if (args[i].empty()) return Usage("an empty file name");
    if (args[i].rfind(u"--", 0) == 0) return Usage("unknown option " + TextToUtf8(args[i]));
  }
  try {
    // Declared before any picture is made, so that GDI+ stays up until PrintInfo or Convert has
    // destroyed its own.
    TGPGraphicsSession session;
    if (info) {
      PrintInfo(args[1]);
    } else {
      Convert(args[0], args[1]);
    }
    return 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "tarvelo-image: %s\n", e.what());
    return 1;
  }
}
