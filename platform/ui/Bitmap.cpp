/*
 * Keeps a picture as a DIB section whose pixels are reached both through GDI and directly in
 * memory. Recreate is the one place that builds the section; sizing, format changes, copying and
 * loading all go through it, so the header, handle, stride and pixel pointer change together. The
 * canvas's context holds the section selected, so it is let go before the section is replaced or
 * freed. Copying, drawing, saving and row access flush GDI first, because drawing calls may still
 * be queued. Loading checks and reads its input into buffers before it replaces the old picture.
 */
#include "platform/ui/Bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/FileStream.h"

const TGraphicClass TBitmap::Class{u"TBitmap", &CreateGraphic<TBitmap>};

// The canvas makes its memory context on first demand, with the bitmap selected into it.
class TBitmap::TBitmapCanvas : public TCanvas {
 public:
  explicit TBitmapCanvas(TBitmap& Bitmap) : FBitmap(Bitmap) {}
  ~TBitmapCanvas() override { FreeContext(); }

  // Lets go of the context before the bitmap changes its section.
  void FreeContext() {
    // With the handle null, the next Handle() call comes back to CreateHandle and selects the new
    // section.
    SetHandle(nullptr);
    FDC.reset();
  }

 protected:
  void CreateHandle() override {
    FDC = std::make_unique<TMemoryDC>();
    // An empty bitmap has no section to select, but the canvas still gets a context.
    if (FBitmap.Handle()) FDC->SelectBitmap(FBitmap.Handle());
    SetHandle(FDC->Get());
  }

 private:
  TBitmap& FBitmap;
  std::unique_ptr<TMemoryDC> FDC;
};

namespace {

constexpr uint16_t kBitmapMagic = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
// BITMAPV5HEADER, the largest header there is.
constexpr uint32_t kLargestHeaderSize = 124;

// Bit masks of the colour channels in a pixel. LoadFromStream accepts k555 and k565 at 16 bits and
// k888 at 32 bits.
struct TMasks {
  uint32_t Red, Green, Blue;
};
constexpr TMasks k555{0x7C00, 0x03E0, 0x001F};
constexpr TMasks k565{0xF800, 0x07E0, 0x001F};
constexpr TMasks k888{0x00FF0000, 0x0000FF00, 0x000000FF};

// Bits stored per pixel, not bits of colour: pf15bit fills 16. Recreate turns pfDevice and
// pfCustom into pf32bit before it asks.
int BitsOf(TPixelFormat Format) {
  switch (Format) {
    case pf1bit:
      return 1;
    case pf4bit:
      return 4;
    case pf8bit:
      return 8;
    case pf15bit:
    case pf16bit:
      return 16;
    case pf24bit:
      return 24;
    default:
      return 32;
  }
}

// DIB rows are padded to whole 32-bit units. A 24-bit row of 5 pixels has 120 bits: (120 + 31) /
// 32 = 4 units, so 16 bytes. The 64-bit product keeps a large width from overflowing.
int32_t StrideOf(int32_t Width, int Bits) {
  return static_cast<int32_t>((int64_t(Width) * Bits + 31) / 32 * 4);
}

// Builds the value byte by byte, low byte first, so the buffer needs no alignment: 0x42, 0x4D
// gives 0x4D42, which is kBitmapMagic.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put16(std::string& out, uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// Being noreturn, it can end the default case of LoadFromStream's switch without giving format a
// value.
[[noreturn]] void Refuse(const char16_t* why) {
  throw EInvalidGraphic(std::u16string(u"Bitmap image is not valid: ") + why);
}

// Reads exactly Count bytes at Offset from Base, or refuses the file as cut short.
void ReadAt(TStream& Stream, int64_t Base, int64_t Offset, void* Buffer, int64_t Count) {
  Stream.SetPosition(Base + Offset);
  auto* out = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // Pieces of at most 1 MiB keep the count within the int32_t that Read takes. A read that
    // returns less than asked is continued, not refused.
    const int32_t n = Stream.Read(out, static_cast<int32_t>(std::min<int64_t>(Count, 1 << 20)));
    if (n <= 0) Refuse(u"the file is cut short");
    out += n;
    Count -= n;
  }
}

std::vector<RGBQUAD> GreyRamp(int Bits) {
  const int count = 1 << Bits;
  std::vector<RGBQUAD> colors(count);
  for (int i = 0; i < count; ++i) {
    // Spreads the entries evenly from black to white: 4 bits give 16 greys in steps of 17 (0, 17,
    // ... 255), and 1 bit gives just 0 and 255.
    const auto v = static_cast<BYTE>(i * 255 / (count - 1));
    colors[i] = RGBQUAD{v, v, v, 0};
  }
  return colors;
}

}  // namespace

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
  // The section may be selected into the canvas's context: the context goes first.
  FCanvas.reset();
}

// Drops the old section first and then builds the new one, so a failure leaves the bitmap empty,
// not as it was. Callers that need the old contents must copy them beforehand. It does not call
// Changed; callers do that once the pixels are in place.
void TBitmap::Recreate(int32_t AWidth, int32_t AHeight, TPixelFormat Format,
                       const std::vector<RGBQUAD>* Colors) {
  if (Format == pfDevice || Format == pfCustom) Format = pf32bit;
  // GDI does not delete a bitmap that is still selected into a context, so the context goes before
  // the handle.
  if (FCanvas) FCanvas->FreeContext();
  FHandle.Reset();
  FPalette.Reset();
  FBits = nullptr;
  FInfo.clear();
  FStride = 0;
  FWidth = std::max(AWidth, 0);
  FHeight = std::max(AHeight, 0);
  // The format and sizes are stored even when a side is zero, so SetWidth followed by SetHeight
  // ends with both sides and the chosen format.
  FPixelFormat = Format;
  if (FWidth == 0 || FHeight == 0) return;
  if (int64_t(FWidth) * FHeight > kMaxGraphicPixels) {
    const std::u16string size = IntToText(FWidth) + u" x " + IntToText(FHeight);
    FWidth = FHeight = 0;
    throw EInvalidGraphic(u"Bitmap of " + size + u" pixels is too large");
  }

  const int bits = BitsOf(Format);
  std::vector<RGBQUAD> table;
  if (bits <= 8) table = Colors ? *Colors : GreyRamp(bits);
  // Uncompressed 16-bit pixels are read as 5-5-5, which suits pf15bit; pf16bit is 5-6-5 and has to
  // spell out its masks.
  const bool fields = Format == pf16bit;
  // The size covers the header and what follows it: 40 + 12 = 52 bytes for pf16bit, 40 + 256 * 4 =
  // 1064 for pf8bit with a full table, and 40 for pf24bit.
  FInfo.assign(kInfoHeaderSize + (fields ? 12 : table.size() * sizeof(RGBQUAD)), 0);
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(FInfo.data());
  header->biSize = kInfoHeaderSize;
  header->biWidth = FWidth;
  header->biHeight = -FHeight;  // top row first
  header->biPlanes = 1;
  header->biBitCount = static_cast<WORD>(bits);
  header->biCompression = fields ? BI_BITFIELDS : BI_RGB;
  // GetPalette, Assign and SaveToStream take the length of the colour table from here.
  header->biClrUsed = static_cast<DWORD>(table.size());
  uint8_t* after = FInfo.data() + kInfoHeaderSize;
  if (fields) {
    const uint32_t masks[3] = {k565.Red, k565.Green, k565.Blue};
    std::memcpy(after, masks, sizeof masks);
  } else if (!table.empty()) {
    std::memcpy(after, table.data(), table.size() * sizeof(RGBQUAD));
  }

  void* pixels = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, Info(), DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (!section) {
    // Read at once, before another system call can replace the error code.
    const DWORD error = GetLastError();
    FWidth = FHeight = 0;
    FInfo.clear();
    throw EInvalidGraphic(u"Cannot create a bitmap: " + SysErrorMessage(error));
  }
  FHandle.Reset(section);
  // The pixel memory belongs to the section and goes away with it, so FBits is valid only until
  // the next Recreate.
  FBits = static_cast<uint8_t*>(pixels);
  FStride = StrideOf(FWidth, bits);
}

void TBitmap::SetWidth(int32_t Value) { SetSize(Value, FHeight); }
void TBitmap::SetHeight(int32_t Value) { SetSize(FWidth, Value); }

void TBitmap::SetSize(int32_t AWidth, int32_t AHeight) {
  if (AWidth == FWidth && AHeight == FHeight) return;
  Recreate(AWidth, AHeight, FPixelFormat);
  Changed(this);
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == pfDevice || Value == pfCustom) Value = pf32bit;
  if (Value == FPixelFormat) return;
  Recreate(FWidth, FHeight, Value);
  Changed(this);
}

// The canvas object is made once and kept, so the reference stays good across a resize; only the
// context inside it is renewed.
TCanvas& TBitmap::Canvas() {
  if (!FCanvas) FCanvas = std::make_unique<TBitmapCanvas>(*this);
  return *FCanvas;
}

// The pointer is good until the size or format changes. Flush again, by calling this anew, after
// drawing on the canvas and before touching the bits.
uint8_t* TBitmap::ScanLine(int32_t Row) {
  if (!FBits || Row < 0 || Row >= FHeight) {
    throw EInvalidGraphicOperation(u"Scan line index out of range");
  }
  GdiFlush();
  return FBits + int64_t(Row) * FStride;
}

HPALETTE TBitmap::GetPalette() {
  // The palette is built once and kept until Recreate drops it. For an empty bitmap or one above 8
  // bits this returns null.
  if (FPalette || !FHandle || BitsOf(FPixelFormat) > 8) return FPalette.Get();
  const auto* header = &Info()->bmiHeader;
  const auto* colors = Info()->bmiColors;
  const DWORD count = header->biClrUsed;
  std::vector<uint8_t> buffer(sizeof(LOGPALETTE) + count * sizeof(PALETTEENTRY));
  auto* palette = reinterpret_cast<LOGPALETTE*>(buffer.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = static_cast<WORD>(count);
  for (DWORD i = 0; i < count; ++i) {
    // The channels are copied by name because the orders differ: RGBQUAD starts with blue,
    // PALETTEENTRY with red.
    palette->palPalEntry[i] =
        PALETTEENTRY{colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0};
  }
  FPalette.Reset(CreatePalette(palette));
  return FPalette.Get();
}

TColor TBitmap::TransparentColor() {
  if (FTransparentColorSet) return FTransparentColor;
  if (!FHandle) return 0;
  // Rows count from the top, so FHeight - 1 is the bottom one. The pixel is read anew on each
  // call, so the answer follows the picture until a colour is set.
  return GetPixel(Canvas().Handle(), 0, FHeight - 1);
}

void TBitmap::SetTransparentColor(TColor Value) {
  FTransparentColorSet = true;
  FTransparentColor = Value;
}

void TBitmap::Assign(TPersistent* Source) {
  auto* source = dynamic_cast<TBitmap*>(Source);
  if (!source) return TGraphic::Assign(Source);
  // Recreate would free the very pixels that are about to be copied.
  if (source == this) return;
  std::vector<RGBQUAD> colors;
  if (source->FHandle && BitsOf(source->FPixelFormat) <= 8) {
    const auto* first = source->Info()->bmiColors;
    colors.assign(first, first + source->Info()->bmiHeader.biClrUsed);
  }
  Recreate(source->FWidth, source->FHeight, source->FPixelFormat, &colors);
  if (FBits) {
    GdiFlush();
    // Width and format now match the source, so both strides are equal and one copy takes every
    // row.
    std::memcpy(FBits, source->FBits, size_t(FStride) * FHeight);
  }
  FTransparentColorSet = source->FTransparentColorSet;
  FTransparentColor = source->FTransparentColor;
  SetTransparent(source->GetTransparent());
  Changed(this);
}

void TBitmap::Draw(TCanvas& Canvas, const TRect& Rect) {
  if (!FHandle) return;
  HDC dc = Canvas.Handle();
  if (!dc) return;
  GdiFlush();
  // The section is top row first, which StretchDIBits reads from the negative height.
  StretchDIBits(dc, Rect.Left, Rect.Top, Rect.Width(), Rect.Height(), 0, 0, FWidth, FHeight, FBits,
                Info(), DIB_RGB_COLORS, SRCCOPY);
}

void TBitmap::LoadFromStream(TStream& Stream) {
  // Offsets in the file count from its first byte, so a BMP that starts in the middle of a stream
  // loads too.
  const int64_t base = Stream.Position();
  uint8_t file[kFileHeaderSize];
  ReadAt(Stream, base, 0, file, sizeof file);
  if (Get16(file) != kBitmapMagic) Refuse(u"no BM signature");
  const uint32_t bitsOffset = Get32(file + 10);

  uint8_t header[kLargestHeaderSize] = {};
  // The first four bytes give the header's own length. It is checked against the buffer before the
  // whole header is read.
  ReadAt(Stream, base, kFileHeaderSize, header, 4);
  const uint32_t headerSize = Get32(header);
  if (headerSize < kInfoHeaderSize || headerSize > kLargestHeaderSize) {
    Refuse(u"the header is of a kind not supported");
  }
  ReadAt(Stream, base, kFileHeaderSize, header, headerSize);
  const auto width = static_cast<int32_t>(Get32(header + 4));
  const auto height = static_cast<int32_t>(Get32(header + 8));
  const uint16_t planes = Get16(header + 12);
  const uint16_t bits = Get16(header + 14);
  const uint32_t compression = Get32(header + 16);
  uint32_t colorsUsed = Get32(header + 32);
  // A negative height marks a file stored top row first. INT32_MIN is refused because its absolute
  // value does not fit in int32_t.
  if (width <= 0 || height == 0 || height == INT32_MIN || planes != 1) Refuse(u"bad dimensions");
  const int32_t rows = std::abs(height);
  if (int64_t(width) * rows > kMaxGraphicPixels) Refuse(u"the picture is too large");

  TPixelFormat format;
  switch (bits) {
    case 1:
      format = pf1bit;
      break;
    case 4:
      format = pf4bit;
      break;
    case 8:
      format = pf8bit;
      break;
    case 16:
      // Plain 16-bit files are 5-5-5; the format becomes pf16bit only when the masks below say
      // 5-6-5.
      format = pf15bit;
      break;
    case 24:
      format = pf24bit;
      break;
    case 32:
      format = pf32bit;
      break;
    default:
      Refuse(u"the bit count is not supported");
  }
  int64_t tableOffset = kFileHeaderSize + headerSize;
  if (compression == BI_BITFIELDS && (bits == 16 || bits == 32)) {
    uint8_t fields[12];
    // With the 40-byte header the masks follow it and push the colour table's place on by 12
    // bytes; longer headers hold them inside, at the same offset of 40.
    if (headerSize == kInfoHeaderSize) {
      ReadAt(Stream, base, tableOffset, fields, sizeof fields);
      tableOffset += sizeof fields;
    } else {
      std::memcpy(fields, header + kInfoHeaderSize, sizeof fields);
    }
    const TMasks masks{Get32(fields), Get32(fields + 4), Get32(fields + 8)};
    auto same = [&](const TMasks& m) {
      return masks.Red == m.Red && masks.Green == m.Green && masks.Blue == m.Blue;
    };
    if (bits == 16 && same(k565)) {
      format = pf16bit;
    } else if (!(bits == 16 && same(k555)) && !(bits == 32 && same(k888))) {
      Refuse(u"the bit fields are not supported");
    }
  } else if (compression != BI_RGB) {
    Refuse(u"compressed bitmaps are not supported");
  }

  std::vector<RGBQUAD> colors;
  if (bits <= 8) {
    const uint32_t most = 1u << bits;
    // Zero stands for a full table: 256 entries at 8 bits.
    if (colorsUsed == 0) colorsUsed = most;
    if (colorsUsed > most) Refuse(u"the colour table is too large");
    colors.resize(colorsUsed);
    ReadAt(Stream, base, tableOffset, colors.data(), int64_t(colorsUsed) * sizeof(RGBQUAD));
  }

  // Read into a buffer first: a file cut short leaves this bitmap as it was.
  const int32_t stride = StrideOf(width, bits);
  std::string pixels(size_t(stride) * rows, '\0');
  ReadAt(Stream, base, bitsOffset, pixels.data(), int64_t(pixels.size()));
  Recreate(width, rows, format, &colors);
  const bool bottomUp = height > 0;
  for (int32_t row = 0; row < rows; ++row) {
    // Bottom-up files are turned over: of 3 rows, file row 2 goes to row 0, row 1 to row 1 and row
    // 0 to row 2.
    const int32_t from = bottomUp ? rows - 1 - row : row;
    std::memcpy(FBits + int64_t(row) * FStride, pixels.data() + int64_t(from) * stride, stride);
  }
  Changed(this);
}

// Writes the 40-byte header, the masks or colour table, and then the rows; an empty bitmap writes
// nothing. A 24-bit picture of 2 x 2 has rows of 8 bytes, so its pixels start at 54 and the file
// size is 54 + 16 = 70.
void TBitmap::SaveToStream(TStream& Stream) {
  if (!FHandle) return;
  GdiFlush();
  const auto& header = Info()->bmiHeader;
  const uint32_t extra = static_cast<uint32_t>(FInfo.size() - kInfoHeaderSize);
  const uint32_t bitsOffset = kFileHeaderSize + kInfoHeaderSize + extra;
  const uint32_t imageSize = static_cast<uint32_t>(FStride) * FHeight;
  std::string out;
  out.reserve(bitsOffset);
  Put16(out, kBitmapMagic);
  Put32(out, bitsOffset + imageSize);
  Put32(out, 0);
  Put32(out, bitsOffset);
  Put32(out, kInfoHeaderSize);
  Put32(out, static_cast<uint32_t>(FWidth));
  Put32(out, static_cast<uint32_t>(FHeight));  // bottom row first, as most readers expect
  Put16(out, 1);
  Put16(out, header.biBitCount);
  Put32(out, header.biCompression);
  Put32(out, imageSize);
  Put32(out, 3780);  // 96 dots per inch
  Put32(out, 3780);
  Put32(out, header.biClrUsed);
  Put32(out, 0);
  out.append(reinterpret_cast<const char*>(FInfo.data()) + kInfoHeaderSize, extra);
  auto write = [&Stream](const void* data, int32_t count) {
    // A short write raises an error, though what was written before it stays in the stream.
    if (Stream.Write(data, count) != count) throw EStreamError(u"Stream write error");
  };
  write(out.data(), static_cast<int32_t>(out.size()));
  for (int32_t row = FHeight - 1; row >= 0; --row) write(FBits + int64_t(row) * FStride, FStride);
}
