/*
 * Reads and writes PNG files a row at a time through libpng and turns its errors into Exceptions
 * that begin with the path. The constructors deal with everything before the pixels, then come the
 * rows, then Finish, which handles the end of the file. When libpng fails, OnError stores the
 * message in the shared TPngState and jumps back to the running method's setjmp, whose Fail
 * throws. Interlaced input is the exception to row by row: the first ReadRow decodes the whole
 * picture into memory. A written file is kept only if Finish succeeds.
 */
#include "tools/tarvelo-quantize/PngFile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "platform/os/Exception.h"
#include "platform/os/Text.h"

// ARGB pixels are read as the bytes B, G, R, A: GDI+'s layout in memory on a little-endian CPU.
static_assert(std::endian::native == std::endian::little);

namespace {

// What libpng reports; its error handler then jumps back to the setjmp of the call that failed.
// Every function that sets that jump point keeps only trivial locals, as the jump skips
// destructors.
struct TPngState {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  FILE* File = nullptr;
  // Kept in the heap-allocated handle so that the text survives the jump; a longer message is cut
  // to fit.
  char Error[256] = "";
};

// libpng requires that an error handler does not return. The message is copied first, as it may
// sit in a buffer of a function the jump abandons.
void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<TPngState*>(png_get_error_ptr(png));
  snprintf(state->Error, sizeof state->Error, "%s", message);
  png_longjmp(png, 1);
}

// Without a handler of its own libpng would print warnings to standard error.
void OnWarning(png_structp, png_const_charp) {}

FILE* Open(const std::string& path, const char* mode) {
  FILE* file = fopen(path.c_str(), mode);
  if (!file) throw Exception(Utf8ToText(path + ": " + strerror(errno)));
  return file;
}

}  // namespace

// --- reading

struct TPngReader::THandle : TPngState {
  // FHandle is complete before the constructor's body runs, so a throw from there still gets here
  // and frees whatever had been made, although ~TPngReader does not run.
  ~THandle() {
    if (Png) png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr);
    if (File) fclose(File);
  }
};

TPngReader::TPngReader(const std::string& path, TMode mode, uint64_t pixelLimit)
    : FPath(path), FHandle(std::make_unique<THandle>()) {
  THandle& h = *FHandle;
  h.File = Open(path, "rb");
  h.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &h, OnError, OnWarning);
  if (h.Png) h.Info = png_create_info_struct(h.Png);
  if (!h.Png || !h.Info) throw Exception(Utf8ToText(path + ": out of memory"));
  // Serves every libpng call down to the end of the constructor. A later method must set its own
  // jump point, as this one is dead once the constructor returns.
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_init_io(h.Png, h.File);
  png_read_info(h.Png, h.Info);
  const png_uint_32 width = png_get_image_width(h.Png, h.Info);
  const png_uint_32 height = png_get_image_height(h.Png, h.Info);
  // Multiplied in 64 bits: 100000 x 100000 is 10,000,000,000, which would wrap in 32. A picture of
  // exactly pixelLimit pixels is accepted.
  if (uint64_t(width) * height > pixelLimit) {
    snprintf(h.Error, sizeof h.Error, "%u x %u pixels are more than the %llu this reads",
             unsigned(width), unsigned(height), static_cast<unsigned long long>(pixelLimit));
    Fail();
  }
  FWidth = int32_t(width);
  FHeight = int32_t(height);
  // Type and depth are taken before the conversions below, so they describe the file even in Argb
  // mode.
  FColorType = png_get_color_type(h.Png, h.Info);
  FBitDepth = png_get_bit_depth(h.Png, h.Info);
  FInterlaced = png_get_interlace_type(h.Png, h.Info) != PNG_INTERLACE_NONE;
  if (mode == TMode::Argb) {
    // Expanding turns palette and low-depth grey into 8-bit samples and tRNS into an alpha
    // channel. With 16-bit samples cut to 8 and grey made RGB, the bytes come out as B, G, R, A.
    png_set_expand(h.Png);
    png_set_strip_16(h.Png);
    png_set_gray_to_rgb(h.Png);
    png_set_bgr(h.Png);
    // Only a picture with neither an alpha channel nor tRNS gets the opaque filler byte; the
    // others already have a fourth byte.
    if (!(FColorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(h.Png, h.Info, PNG_INFO_tRNS)) {
      png_set_filler(h.Png, 0xFF, PNG_FILLER_AFTER);
    }
  }
  png_set_interlace_handling(h.Png);
  png_read_update_info(h.Png, h.Info);
  FRowBytes = png_get_rowbytes(h.Png, h.Info);
  // Confirms that the conversions gave four bytes a pixel: a picture 10 wide must have rows of 40.
  if (mode == TMode::Argb && FRowBytes != size_t(FWidth) * 4) {
    snprintf(h.Error, sizeof h.Error, "rows of %zu bytes, not ARGB", FRowBytes);
    Fail();
  }
  if (mode == TMode::Raw && png_get_valid(h.Png, h.Info, PNG_INFO_PLTE)) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(h.Png, h.Info, &colours, &count);
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_valid(h.Png, h.Info, PNG_INFO_tRNS)) {
      png_get_tRNS(h.Png, h.Info, &alpha, &alphas, nullptr);
    }
    FPalette.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
      // tRNS may be shorter than the palette: with 3 alphas for 16 colours, entries 3 to 15 are
      // opaque. Alpha 0x80 with red 0x10, green 0x20 and blue 0x30 packs to 0x80102030.
      const uint32_t a = i < alphas ? alpha[i] : 0xFF;
      FPalette[size_t(i)] = a << 24 | uint32_t(colours[i].red) << 16 |
                            uint32_t(colours[i].green) << 8 | colours[i].blue;
    }
  }
}

TPngReader::~TPngReader() = default;

void TPngReader::Fail() { throw Exception(Utf8ToText(FPath + ": " + FHandle->Error)); }

// The buffer must hold FRowBytes bytes. An interlaced row is complete only after the last pass, so
// such files are served from FWhole, which is filled once.
void TPngReader::ReadRow(void* row) {
  if (FNextRow >= FHeight) throw Exception(Utf8ToText(FPath + ": read past the last row"));
  if (FInterlaced) {
    if (FWhole.empty()) ReadWhole();
    memcpy(row, FWhole.data() + size_t(FNextRow++) * FRowBytes, FRowBytes);
    return;
  }
  THandle& h = *FHandle;
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_read_row(h.Png, static_cast<png_bytep>(row), nullptr);
  ++FNextRow;
}

void TPngReader::ReadWhole() {
  // Made before the jump point: nothing to skip.
  FWhole.resize(FRowBytes * size_t(FHeight));
  std::vector<png_bytep> rows(static_cast<size_t>(FHeight));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = FWhole.data() + y * FRowBytes;
  png_bytepp pointers = rows.data();
  THandle& h = *FHandle;
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_read_image(h.Png, pointers);
}

void TPngReader::Finish() {
  // libpng expects all rows before the end is read. Reading on to the end chunk brings out damage
  // after the pixels.
  if (FNextRow != FHeight) throw Exception(Utf8ToText(FPath + ": rows left unread"));
  THandle& h = *FHandle;
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_read_end(h.Png, nullptr);
}

// --- writing

struct TPngWriter::THandle : TPngState {
  std::string Path;
  // Set only at the very end of Finish; until then the destructor deletes the file.
  bool Done = false;
  png_color Colours[256];
  png_byte Alpha[256];
  int Count = 0, Alphas = 0;
  ~THandle() {
    // The file is closed before it is removed, as Windows does not delete an open one.
    if (Png) png_destroy_write_struct(&Png, Info ? &Info : nullptr);
    if (File) fclose(File);
    // No half-written file is left behind.
    if (!Done && !Path.empty()) remove(Path.c_str());
  }
};

TPngWriter::TPngWriter(const std::string& path, int32_t width, int32_t height, int colorType,
                       int bitDepth, bool interlaced, const std::vector<uint32_t>& palette,
                       int compression)
    : FPath(path), FHandle(std::make_unique<THandle>()) {
  THandle& h = *FHandle;
  h.File = Open(path, "wb");
  // Set only once Open has succeeded, so a path that could not be opened is not removed.
  h.Path = path;
  h.Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &h, OnError, OnWarning);
  if (h.Png) h.Info = png_create_info_struct(h.Png);
  if (!h.Png || !h.Info) throw Exception(Utf8ToText(path + ": out of memory"));
  // The palette is laid out before the jump point, in the handle, so nothing is left for the
  // jump to clobber.
  h.Count = int(std::min<size_t>(palette.size(), 256));
  // Alphas of 0xFF, 0x00, 0x80, 0xFF leave Alphas at 3; an all-opaque palette leaves it at 0 and
  // no tRNS is written.
  for (int i = 0; i < h.Count; ++i) {
    const uint32_t c = palette[size_t(i)];
    h.Colours[i] = {png_byte(c >> 16), png_byte(c >> 8), png_byte(c)};
    h.Alpha[i] = png_byte(c >> 24);
    if (h.Alpha[i] != 0xFF) h.Alphas = i + 1;  // trailing opaque entries need no tRNS entry
  }
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_init_io(h.Png, h.File);
  png_set_IHDR(h.Png, h.Info, png_uint_32(width), png_uint_32(height), bitDepth, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(h.Png, h.Info, h.Colours, h.Count);
    if (h.Alphas > 0) png_set_tRNS(h.Png, h.Info, h.Alpha, h.Alphas, nullptr);
  }
  png_set_compression_level(h.Png, compression);
  png_write_info(h.Png, h.Info);
  // libpng answers 7 for an interlaced picture and 1 otherwise: the full set of rows has to go
  // through WriteRow that many times.
  FPasses = png_set_interlace_handling(h.Png);
}

TPngWriter::~TPngWriter() = default;

void TPngWriter::Fail() { throw Exception(Utf8ToText(FPath + ": " + FHandle->Error)); }

void TPngWriter::WriteRow(const void* row) {
  THandle& h = *FHandle;
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_write_row(h.Png, static_cast<png_const_bytep>(row));
}

void TPngWriter::Finish() {
  THandle& h = *FHandle;
  if (setjmp(png_jmpbuf(h.Png))) Fail();
  png_write_end(h.Png, h.Info);
  FILE* file = h.File;
  // Taken out of the handle so that the destructor does not close it a second time. A throw below
  // leaves Done false, and the file is removed.
  h.File = nullptr;
  // Only the close shows that the last bytes reached the disk.
  if (fflush(file) != 0 || ferror(file)) {
    fclose(file);
    throw Exception(Utf8ToText(FPath + ": " + strerror(errno)));
  }
  if (fclose(file) != 0) throw Exception(Utf8ToText(FPath + ": " + strerror(errno)));
  h.Done = true;
}
