// The PNG side of the tarvelo-quantize tests: makes the pictures the tool is given, and checks
// what it wrote against the quantizer core run on the same pixels in one piece.
//
// usage: png-fixture write KIND OUT.png
//        png-fixture check IN.png OUT.png RAW|- [--exact]
// KIND is one of the names in kKinds, or "huge" (a header that claims 100000 x 100000 pixels
// over a tiny picture) or "bad-data" (picture data that is no deflate stream, with good CRCs).
// check exits 0 when OUT (and RAW, unless "-") hold what the core makes of IN; with --exact,
// also when every pixel's entry is its own colour, made opaque.
#include <png.h>
#include <stdio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/Quantizer.h"
#include "tools/tarvelo-quantize/HalftonePalette.h"
#include "tools/tarvelo-quantize/PngFile.h"

namespace {

constexpr uint64_t kLimit = uint64_t(1) << 26;

struct TKind {
  const char* Name;
  int32_t Width, Height;
  int ColorType, BitDepth;
  bool Interlaced;
  // The sample bytes of pixel (x, y), as many as the format has.
  std::function<std::vector<uint8_t>(int32_t x, int32_t y)> Pixel;
};

uint8_t Level(int32_t v) { return uint8_t(v * 37 % 256); }

// Six colours in a pattern.
std::vector<uint8_t> Few(int32_t x, int32_t y) {
  static const uint8_t kColours[6][3] = {{200, 30, 30},   {30, 200, 30}, {30, 30, 200},
                                         {250, 250, 250}, {5, 5, 5},     {128, 64, 32}};
  const uint8_t* c = kColours[(x + 2 * y) % 6];
  return {c[0], c[1], c[2]};
}

const TKind kKinds[] = {
    {"few", 7, 5, PNG_COLOR_TYPE_RGB, 8, false, Few},
    {"interlaced", 9, 7, PNG_COLOR_TYPE_RGB, 8, true, Few},
    {"gray", 5, 3, PNG_COLOR_TYPE_GRAY, 8, false,
     [](int32_t x, int32_t y) { return std::vector<uint8_t>{Level(x + 5 * y)}; }},
    // Alpha 0 and half alpha over colours that also come opaque.
    {"rgba", 6, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, false,
     [](int32_t x, int32_t y) {
       std::vector<uint8_t> p = Few(x, y);
       p.push_back(uint8_t(y == 1 ? 0 : y == 2 ? 128 : 255));
       return p;
     }},
    // 16-bit samples: the tool takes their high bytes.
    {"rgb16", 4, 3, PNG_COLOR_TYPE_RGB, 16, false,
     [](int32_t x, int32_t y) {
       std::vector<uint8_t> p;
       for (uint8_t v : Few(x, y)) {
         p.push_back(v);
         p.push_back(uint8_t(x * 50 + y));
       }
       return p;
     }},
    // Indices into a four-entry palette with a tRNS chunk (see Palette).
    {"palette", 4, 4, PNG_COLOR_TYPE_PALETTE, 8, false,
     [](int32_t x, int32_t y) { return std::vector<uint8_t>{uint8_t((x + y) % 4)}; }},
    // Thousands of colours: merged.
    {"gradient", 64, 48, PNG_COLOR_TYPE_RGB, 8, false,
     [](int32_t x, int32_t y) {
       return std::vector<uint8_t>{uint8_t(x * 4), uint8_t(y * 5), uint8_t((x * y) % 251)};
     }},
    {"column", 1, 40, PNG_COLOR_TYPE_RGB, 8, false,
     [](int32_t, int32_t y) {
       return std::vector<uint8_t>{uint8_t(y * 6), uint8_t(255 - y * 6), uint8_t(y * 17)};
     }},
    {"row", 40, 1, PNG_COLOR_TYPE_RGB, 8, false,
     [](int32_t x, int32_t) {
       return std::vector<uint8_t>{uint8_t(x * 6), uint8_t(255 - x * 6), uint8_t(x * 17)};
     }},
};

const std::vector<uint32_t> kPalette = {0xFF102030u, 0x00405060u, 0x80708090u, 0xFFFFFFFFu};

void Write(const TKind& kind, const std::string& path) {
  TPngWriter png(path, kind.Width, kind.Height, kind.ColorType, kind.BitDepth, kind.Interlaced,
                 kind.ColorType == PNG_COLOR_TYPE_PALETTE ? kPalette : std::vector<uint32_t>{}, 6);
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(kind.Height));
  for (int32_t y = 0; y < kind.Height; ++y) {
    for (int32_t x = 0; x < kind.Width; ++x) {
      const std::vector<uint8_t> p = kind.Pixel(x, y);
      rows[size_t(y)].insert(rows[size_t(y)].end(), p.begin(), p.end());
    }
  }
  for (int pass = 0; pass < png.Passes(); ++pass) {
    for (const auto& row : rows) png.WriteRow(row.data());
  }
  png.Finish();
}

// PNG's numbers are big-endian.
void AppendUint32(std::string& bytes, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes += char(v >> shift);
}

void Chunk(std::string& file, const char* type, const std::string& data) {
  AppendUint32(file, uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  file += body;
  AppendUint32(file,
               uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A file made chunk by chunk: RGB, the given size, picture data as given.
void WriteChunks(const std::string& path, uint32_t width, uint32_t height,
                 const std::string& idat) {
  std::string file = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  AppendUint32(ihdr, width);
  AppendUint32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  Chunk(file, "IHDR", ihdr);
  Chunk(file, "IDAT", idat);
  Chunk(file, "IEND", "");
  std::ofstream(path, std::ios::binary) << file;
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(uLong(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           uLong(data.size()));
  out.resize(size);
  return out;
}

std::vector<uint32_t> ReadArgb(const std::string& path, int32_t& width, int32_t& height) {
  TPngReader png(path, TPngReader::TMode::Argb, kLimit);
  width = png.Width();
  height = png.Height();
  std::vector<uint32_t> pixels(size_t(width) * size_t(height));
  for (int32_t y = 0; y < height; ++y) png.ReadRow(&pixels[size_t(y) * size_t(width)]);
  png.Finish();
  return pixels;
}

int Fail(const std::string& why) {
  fprintf(stderr, "png-fixture: %s\n", why.c_str());
  return 1;
}

int Check(const std::string& in, const std::string& out, const std::string& raw, bool exact) {
  int32_t width, height;
  const std::vector<uint32_t> pixels = ReadArgb(in, width, height);

  // What the core makes of the whole picture at once, over GDI+'s default palette.
  TOctreeQuantizer q(255, 8);
  q.CollectColors(pixels.data(), width * 4, width, height);
  std::array<uint32_t, 256> palette = HalftonePalette();
  q.BuildPalette(palette.data(), 256);
  std::vector<uint8_t> indices(pixels.size());
  q.MapPixels(pixels.data(), width * 4, width, height, indices.data(), width);

  TPngReader png(out, TPngReader::TMode::Raw, kLimit);
  if (png.ColorType() != PNG_COLOR_TYPE_PALETTE || png.BitDepth() != 8 || png.Interlaced()) {
    return Fail(out + ": not an 8-bit palette picture without interlacing");
  }
  if (png.Width() != width || png.Height() != height) return Fail(out + ": another size");
  if (png.Palette() != std::vector<uint32_t>(palette.begin(), palette.end())) {
    return Fail(out + ": another palette");
  }
  std::vector<uint8_t> written(indices.size());
  for (int32_t y = 0; y < height; ++y) png.ReadRow(&written[size_t(y) * size_t(width)]);
  png.Finish();
  if (written != indices) return Fail(out + ": other indices");

  if (raw != "-") {
    std::ifstream file(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::string want(reinterpret_cast<const char*>(palette.data()), 1024);
    want.append(reinterpret_cast<const char*>(indices.data()), indices.size());
    if (bytes.size() != want.size()) {
      return Fail(raw + ": " + std::to_string(bytes.size()) + " bytes, not " +
                  std::to_string(want.size()));
    }
    if (bytes != want) return Fail(raw + ": other bytes");
  }

  if (palette[255] != 0xFF000000u) return Fail("entry 255 is not opaque black");
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (indices[i] == 255) return Fail("a pixel has the reserved entry");
    if (exact && palette[indices[i]] != (pixels[i] | 0xFF000000u)) {
      return Fail("pixel " + std::to_string(i) + " is not its own colour");
    }
  }
  int used = 0;
  for (int e = 0; e < 256; ++e) used += std::count(indices.begin(), indices.end(), e) > 0;
  printf("%s: %d x %d, %d entries used\n", out.c_str(), width, height, used);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "write") {
      if (args[1] == "huge") {
        // One filter byte and three samples: far too little data for the size claimed.
        WriteChunks(args[2], 100000, 100000, Deflate(std::string(4, '\0')));
        return 0;
      }
      if (args[1] == "bad-data") {
        WriteChunks(args[2], 4, 4, "this is not a deflate stream");
        return 0;
      }
      for (const TKind& kind : kKinds) {
        if (args[1] == kind.Name) {
          Write(kind, args[2]);
          return 0;
        }
      }
      return Fail("no picture kind " + args[1]);
    }
    if ((args.size() == 4 || (args.size() == 5 && args[4] == "--exact")) && args[0] == "check") {
      return Check(args[1], args[2], args[3], args.size() == 5);
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  fprintf(stderr,
          "usage: png-fixture write KIND OUT.png\n"
          "       png-fixture check IN.png OUT.png RAW|- [--exact]\n");
  return 2;
}
