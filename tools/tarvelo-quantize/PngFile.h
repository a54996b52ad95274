#pragma once
// PNG files row by row through libpng, for tarvelo-quantize and the programs that make its
// test and benchmark pictures. Every failure (a file that cannot be opened, a bad or cut
// short file, a picture over the pixel limit) raises Exception with the file's name.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class TPngReader {
 public:
  enum class TMode {
    // Rows of 32-bit ARGB pixels whatever the file holds (as GDI+ would hand them over):
    // palettes and grey levels expanded, 16-bit samples cut to their high byte, no alpha
    // channel read as opaque. Gamma and colour profiles are not applied.
    Argb,
    // Rows as the file stores them, for checking what was written.
    Raw,
  };

  // Reads the header. A picture of more than pixelLimit pixels is refused before anything
  // is allocated for it.
  TPngReader(const std::string& path, TMode mode, uint64_t pixelLimit);
  ~TPngReader();
  TPngReader(const TPngReader&) = delete;
  TPngReader& operator=(const TPngReader&) = delete;

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int ColorType() const { return FColorType; }
  int BitDepth() const { return FBitDepth; }
  bool Interlaced() const { return FInterlaced; }
  // Raw mode: the palette (with the alpha of its tRNS entries) as ARGB, and the row size.
  const std::vector<uint32_t>& Palette() const { return FPalette; }
  size_t RowBytes() const { return FRowBytes; }

  // The next row: Width() pixels in Argb mode, RowBytes() bytes in Raw mode. An interlaced
  // file is decoded whole at the first row, as its rows come in passes over the picture.
  void ReadRow(void* row);
  // Reads what follows the rows, so that a file cut short there fails too.
  void Finish();

 private:
  [[noreturn]] void Fail();
  void ReadWhole();

  std::string FPath;
  struct THandle;
  std::unique_ptr<THandle> FHandle;
  int32_t FWidth = 0, FHeight = 0;
  int FColorType = 0, FBitDepth = 0;
  bool FInterlaced = false;
  std::vector<uint32_t> FPalette;
  size_t FRowBytes = 0;
  int32_t FNextRow = 0;
  std::vector<uint8_t> FWhole;  // an interlaced picture, decoded
};

class TPngWriter {
 public:
  // colorType and bitDepth as libpng names them. A palette picture takes up to 256 ARGB
  // entries (alpha below 255 goes to a tRNS chunk); compression is a zlib level, 0 to 9.
  TPngWriter(const std::string& path, int32_t width, int32_t height, int colorType, int bitDepth,
             bool interlaced, const std::vector<uint32_t>& palette, int compression);
  ~TPngWriter();
  TPngWriter(const TPngWriter&) = delete;
  TPngWriter& operator=(const TPngWriter&) = delete;

  // Each row goes in once per pass: once for a picture that is not interlaced, seven times
  // for one that is (libpng picks each pass's pixels from whole rows).
  int Passes() const { return FPasses; }
  void WriteRow(const void* row);
  // Writes the end of the file and closes it.
  void Finish();

 private:
  [[noreturn]] void Fail();

  std::string FPath;
  struct THandle;
  std::unique_ptr<THandle> FHandle;
  int FPasses = 1;
};
