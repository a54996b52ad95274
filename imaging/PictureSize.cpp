#include "imaging/PictureSize.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads at offsets from where the picture starts; every read past the end fails.
class TReader {
 public:
  explicit TReader(TStream& Stream)
      : FStream(Stream), FBase(Stream.Position()), FSize(Stream.Size() - FBase) {}
  ~TReader() { FStream.SetPosition(FBase); }

  bool Bytes(int64_t Offset, void* Out, int32_t Count) {
    if (Offset < 0 || Count < 0 || Offset > FSize - Count) return false;
    FStream.SetPosition(FBase + Offset);
    auto* out = static_cast<uint8_t*>(Out);
    while (Count > 0) {
      const int32_t n = FStream.Read(out, Count);
      if (n <= 0) return false;
      out += n;
      Count -= n;
    }
    return true;
  }
  bool U8(int64_t Offset, uint32_t& Value) {
    uint8_t b;
    if (!Bytes(Offset, &b, 1)) return false;
    Value = b;
    return true;
  }
  bool U16(int64_t Offset, uint32_t& Value, bool BigEndian) {
    uint8_t b[2];
    if (!Bytes(Offset, b, 2)) return false;
    Value = BigEndian ? uint32_t(b[0]) << 8 | b[1] : uint32_t(b[1]) << 8 | b[0];
    return true;
  }
  bool U32(int64_t Offset, uint32_t& Value, bool BigEndian) {
    uint8_t b[4];
    if (!Bytes(Offset, b, 4)) return false;
    Value = BigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                      : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    return true;
  }
  bool Starts(int64_t Offset, const char* Signature, int32_t Count) {
    char b[16];
    return Count <= int32_t(sizeof b) && Bytes(Offset, b, Count) &&
           std::memcmp(b, Signature, Count) == 0;
  }

 private:
  TStream& FStream;
  int64_t FBase;
  int64_t FSize;
};

// A signed 32-bit dimension as decoders take it: its magnitude.
int64_t Magnitude(uint32_t Value) { return std::llabs(int64_t(int32_t(Value))); }

// Sizes past 2^31 count as 2^31, which keeps every product within 64 bits and is refused
// all the same.
void Take(TPictureSize& Size, int64_t Width, int64_t Height) {
  constexpr int64_t kLargest = int64_t(1) << 31;
  Width = Width < kLargest ? Width : kLargest;
  Height = Height < kLargest ? Height : kLargest;
  if (Width * Height > Size.Pixels() || (Size.Pixels() == 0 && Width + Height > 0)) {
    Size.Width = Width;
    Size.Height = Height;
  }
}

const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// The IHDR chunk comes first: width and height, big-endian, at 16 and 20.
void PngSize(TReader& In, int64_t At, TPictureSize& Size) {
  uint32_t width, height;
  if (In.Starts(At + 12, "IHDR", 4) && In.U32(At + 16, width, true) &&
      In.U32(At + 20, height, true)) {
    Take(Size, width, height);
  }
}

// The logical screen and every image descriptor; extensions and image data are skipped by
// their sub-block lengths.
void GifSize(TReader& In, TPictureSize& Size) {
  uint32_t width, height, flags;
  if (!In.U16(6, width, false) || !In.U16(8, height, false) || !In.U8(10, flags)) return;
  Take(Size, width, height);
  int64_t at = 13;
  if (flags & 0x80) at += 3 << ((flags & 7) + 1);
  auto skipSubBlocks = [&]() {
    uint32_t count;
    while (In.U8(at++, count)) {
      if (count == 0) return true;
      at += count;
    }
    return false;
  };
  uint32_t block;
  while (In.U8(at++, block)) {
    if (block == 0x2C) {
      if (!In.U16(at + 4, width, false) || !In.U16(at + 6, height, false) ||
          !In.U8(at + 8, flags)) {
        return;
      }
      Take(Size, width, height);
      at += 9;
      if (flags & 0x80) at += 3 << ((flags & 7) + 1);
      at += 1;  // the LZW code size
      if (!skipSubBlocks()) return;
    } else if (block == 0x21) {
      at += 1;  // the extension's label
      if (!skipSubBlocks()) return;
    } else {
      return;  // the trailer, or bytes that are no block
    }
  }
}

// Segments are walked by their lengths up to the first frame header (SOF0 to SOF15, which are
// not DHT, JPG or DAC); the scan data that follows SOS has no length to walk by.
void JpegSize(TReader& In, TPictureSize& Size) {
  int64_t at = 2;
  uint32_t byte;
  while (In.U8(at, byte)) {
    if (byte != 0xFF) return;
    uint32_t marker = 0xFF;
    while (marker == 0xFF) {
      if (!In.U8(++at, marker)) return;
    }
    ++at;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return;
    uint32_t length;
    if (!In.U16(at, length, true) || length < 2) return;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      uint32_t width, height;
      if (In.U16(at + 3, height, true) && In.U16(at + 5, width, true)) Take(Size, width, height);
      return;
    }
    at += length;
  }
}

// A BITMAPINFOHEADER or later (a height below zero is a top-down bitmap), or the old core
// header with 16-bit sizes. Icons store twice the height, for the mask.
void DibSize(TReader& In, int64_t At, bool Icon, TPictureSize& Size) {
  uint32_t headerSize, width, height;
  if (!In.U32(At, headerSize, false)) return;
  if (headerSize == 12) {
    if (In.U16(At + 4, width, false) && In.U16(At + 6, height, false)) {
      Take(Size, width, Icon ? height / 2 : height);
    }
  } else if (headerSize >= 16) {
    if (In.U32(At + 4, width, false) && In.U32(At + 8, height, false)) {
      Take(Size, Magnitude(width), Icon ? Magnitude(height) / 2 : Magnitude(height));
    }
  }
}

// Every image file directory, each one after the end of the one before, so that the walk
// reads no entry twice and a loop of directories ends.
void TiffSize(TReader& In, bool BigEndian, TPictureSize& Size) {
  uint32_t directory;
  int64_t after = 8;  // the header's end
  if (!In.U32(4, directory, BigEndian)) return;
  while (directory >= after) {
    uint32_t entries;
    if (!In.U16(directory, entries, BigEndian)) return;
    int64_t width = 0, height = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      const int64_t entry = int64_t(directory) + 2 + 12 * int64_t(i);
      uint32_t tag, type, value;
      if (!In.U16(entry, tag, BigEndian) || !In.U16(entry + 2, type, BigEndian)) return;
      if (tag != 256 && tag != 257) continue;
      if (type == 3) {
        if (!In.U16(entry + 8, value, BigEndian)) return;
      } else if (type == 4) {
        if (!In.U32(entry + 8, value, BigEndian)) return;
      } else {
        continue;
      }
      (tag == 256 ? width : height) = value;
    }
    Take(Size, width, height);
    const int64_t next = int64_t(directory) + 2 + 12 * int64_t(entries);
    after = next + 4;
    if (!In.U32(next, directory, BigEndian)) return;
  }
}

// The directory's sizes (0 meaning 256) and the header of each image, which may be a PNG.
void IconSize(TReader& In, uint32_t Count, TPictureSize& Size) {
  for (uint32_t i = 0; i < Count; ++i) {
    const int64_t entry = 6 + 16 * int64_t(i);
    uint32_t width, height, offset;
    if (!In.U8(entry, width) || !In.U8(entry + 1, height) || !In.U32(entry + 12, offset, false)) {
      return;
    }
    Take(Size, width ? width : 256, height ? height : 256);
    if (In.Starts(offset, kPngSignature, 8)) {
      PngSize(In, offset, Size);
    } else {
      DibSize(In, offset, true, Size);
    }
  }
}

}  // namespace

TPictureSize FindPictureSize(TStream& Stream) {
  TReader in(Stream);
  TPictureSize size;
  uint32_t word, count;
  if (in.Starts(0, kPngSignature, 8)) {
    size.Kind = TPictureKind::PNG;
    PngSize(in, 0, size);
  } else if (in.Starts(0, "GIF87a", 6) || in.Starts(0, "GIF89a", 6)) {
    size.Kind = TPictureKind::GIF;
    GifSize(in, size);
  } else if (in.Starts(0, "\xFF\xD8", 2)) {
    size.Kind = TPictureKind::JPEG;
    JpegSize(in, size);
  } else if (in.Starts(0, "BM", 2)) {
    size.Kind = TPictureKind::BMP;
    DibSize(in, 14, false, size);
  } else if (in.Starts(0, "II*\0", 4) || in.Starts(0, "MM\0*", 4)) {
    size.Kind = TPictureKind::TIFF;
    TiffSize(in, in.Starts(0, "MM", 2), size);
  } else if (in.U16(0, word, false) && word == 0 && in.U16(2, word, false) &&
             (word == 1 || word == 2) && in.U16(4, count, false) && count > 0) {
    size.Kind = TPictureKind::Icon;
    IconSize(in, count, size);
  }
  return size;
}
