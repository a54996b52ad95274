// tarvelo-quantize: reduces a PNG picture to 255 colours as the GIF saver does (TOctreeQuantizer
// with 255 colours and 8 colour bits, Stucki diffusion) and writes an 8-bit palette PNG, so
// that the quantizer can be seen and measured on real pictures.
//
// The picture is read twice, row by row: once to collect its colours and once to map them,
// with decoding and encoding on threads of their own. Only a few rows are ever held, so memory
// stays the same whatever the picture's size (an interlaced file is the exception: its rows
// come in passes, so it is decoded whole).
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Quantizer.h"
#include "platform/os/Exception.h"
#include "platform/os/Text.h"
#include "tools/tarvelo-quantize/HalftonePalette.h"
#include "tools/tarvelo-quantize/PngFile.h"
#include "tools/tarvelo-quantize/RowPipe.h"

namespace {

const char kUsage[] =
    "usage: tarvelo-quantize [--raw FILE] IN.png OUT.png\n"
    "  Reduces IN to at most 254 colours of its own (entry 255 is opaque black, the other\n"
    "  entries are GDI+'s default palette) with Stucki diffusion, and writes OUT as an\n"
    "  8-bit palette PNG.\n"
    "  --raw FILE   also write the 256 palette entries as B, G, R, A bytes, then the\n"
    "               index of every pixel, row by row\n"
    "Exit code: 0 when OUT was written, 1 when IN could not be read or OUT not written,\n"
    "2 for bad arguments.\n";

// 64 megapixels (8192 x 8192). Memory does not grow with the picture (but for interlaced
// files, 4 bytes a pixel), time does; and a header can claim any size.
constexpr uint64_t kPixelLimit = uint64_t(1) << 26;

// zlib level 4, the first with lazy matching: on dithered indices it writes files about 1%
// larger than the default level 6, in less than half the time (measured on the benchmark's
// picture), which keeps the encoder behind the mapping instead of ahead of it.
constexpr int kCompression = 4;

int Usage(const std::string& why) {
  fprintf(stderr, "tarvelo-quantize: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

class TRawFile {
 public:
  explicit TRawFile(const std::string& path) : FPath(path), FFile(fopen(path.c_str(), "wb")) {
    if (!FFile) Fail();
  }
  // No half-written file is left behind.
  ~TRawFile() {
    if (!FFile) return;
    fclose(FFile);
    remove(FPath.c_str());
  }
  TRawFile(const TRawFile&) = delete;
  TRawFile& operator=(const TRawFile&) = delete;

  void Write(const void* bytes, size_t count) {
    if (fwrite(bytes, 1, count, FFile) != count) Fail();
  }
  void Close() {
    FILE* file = FFile;
    FFile = nullptr;
    if (fclose(file) != 0) Fail();
  }

 private:
  [[noreturn]] void Fail() { throw Exception(Utf8ToText(FPath + ": " + strerror(errno))); }
  std::string FPath;
  FILE* FFile;
};

// Rows in flight between two stages: enough that neither waits on the other's every row.
constexpr size_t kPipeDepth = 32;

// Reads every row of the picture into the pipe, then the end of the file.
void Decode(TPngReader& reader, TRowPipe& pixels) {
  std::vector<uint32_t> row(static_cast<size_t>(reader.Width()));
  for (int32_t y = 0; y < reader.Height(); ++y) {
    reader.ReadRow(row.data());
    pixels.Put(row.data());
  }
  reader.Finish();
}

void Quantize(const std::string& in, const std::string& out, const std::string& raw) {
  TOctreeQuantizer quantizer(255, 8);
  int32_t width, height;
  std::vector<uint32_t> row;
  // Collecting, while another thread decodes.
  {
    TPngReader reader(in, TPngReader::TMode::Argb, kPixelLimit);
    width = reader.Width();
    height = reader.Height();
    row.resize(size_t(width));
    TRowPipe pixels(size_t(width) * 4, kPipeDepth, size_t(height));
    TPipeWorker decoder({&pixels}, [&] { Decode(reader, pixels); });
    for (int32_t y = 0; y < height; ++y) {
      pixels.Get(row.data());
      quantizer.CollectColors(row.data(), 0, width, 1);
    }
    decoder.Join();
  }

  std::array<uint32_t, 256> palette = HalftonePalette();
  quantizer.BuildPalette(palette.data(), int32_t(palette.size()));

  // Mapping, while one thread decodes again and another encodes.
  TPngReader reader(in, TPngReader::TMode::Argb, kPixelLimit);
  if (reader.Width() != width || reader.Height() != height) {
    throw Exception(Utf8ToText(in + ": changed while it was read"));
  }
  TPngWriter writer(out, width, height, PNG_COLOR_TYPE_PALETTE, 8, false,
                    std::vector<uint32_t>(palette.begin(), palette.end()), kCompression);
  std::unique_ptr<TRawFile> rawFile;
  if (!raw.empty()) {
    rawFile = std::make_unique<TRawFile>(raw);
    // Each entry as GDI+ keeps an ARGB value in memory.
    rawFile->Write(palette.data(), palette.size() * 4);
  }
  TRowPipe pixels(size_t(width) * 4, kPipeDepth, size_t(height));
  TRowPipe indices(size_t(width), kPipeDepth, size_t(height));
  TPipeWorker decoder({&pixels}, [&] { Decode(reader, pixels); });
  TPipeWorker encoder({&indices}, [&] {
    std::vector<uint8_t> line(static_cast<size_t>(width));
    for (int32_t y = 0; y < height; ++y) {
      indices.Get(line.data());
      writer.WriteRow(line.data());
      if (rawFile) rawFile->Write(line.data(), line.size());
    }
    writer.Finish();
    if (rawFile) rawFile->Close();
  });
  TOctreeColorLookup lookup(quantizer);
  TStuckiDitherer ditherer(width, lookup);
  std::vector<uint8_t> mapped(static_cast<size_t>(width));
  for (int32_t y = 0; y < height; ++y) {
    pixels.Get(row.data());
    ditherer.DitherRows(row.data(), 0, 1, mapped.data(), 0);
    indices.Put(mapped.data());
  }
  decoder.Join();
  encoder.Join();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string raw;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--raw") {
      if (++i == argc) return Usage("--raw needs a file");
      raw = argv[i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) return Usage("IN.png and OUT.png are needed");
  // The input is read again while the output is written.
  for (const std::string& target : {files[1], raw}) {
    if (!target.empty() && (target == files[0] || SameFile(target, files[0]))) {
      return Usage(target + " is the input");
    }
  }
  if (!raw.empty() && (raw == files[1] || SameFile(raw, files[1]))) {
    return Usage("--raw and OUT.png are the same file");
  }
  try {
    Quantize(files[0], files[1], raw);
  } catch (const std::exception& e) {
    fprintf(stderr, "tarvelo-quantize: %s\n", e.what());
    return 1;
  }
  return 0;
}
