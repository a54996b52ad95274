// Makes the benchmark's picture: a deterministic, photo-like RGB PNG. Large smooth areas of
// colour, texture on two scales and a little sensor noise give it the hundreds of thousands of
// distinct colours of a photo. Integer arithmetic only, so every machine makes the same file.
//
// usage: bench_quantize_picture OUT.png [WIDTH HEIGHT]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "tools/tarvelo-quantize/PngFile.h"

namespace {

uint32_t NextRandom(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Value noise: random values on a lattice `cell` pixels apart, blended with a smooth step.
class TNoise {
 public:
  TNoise(int32_t width, int32_t height, int32_t cell, uint32_t seed)
      : FCell(cell), FColumns(width / cell + 2), FValues(size_t(FColumns) * (height / cell + 2)) {
    for (int32_t& v : FValues) v = int32_t(NextRandom(seed) % 511) - 255;  // -255 to 255
  }
  // -255 to 255.
  int32_t At(int32_t x, int32_t y) const {
    const int32_t cx = x / FCell, cy = y / FCell;
    const int32_t tx = Smooth((x % FCell) * 256 / FCell), ty = Smooth((y % FCell) * 256 / FCell);
    const int32_t* row0 = &FValues[size_t(cy) * FColumns + cx];
    const int32_t* row1 = row0 + FColumns;
    const int32_t top = row0[0] * (256 - tx) + row0[1] * tx;
    const int32_t bottom = row1[0] * (256 - tx) + row1[1] * tx;
    return (top * (256 - ty) + bottom * ty) >> 16;
  }

 private:
  // 3t^2 - 2t^3 on 0 to 256.
  static int32_t Smooth(int32_t t) { return t * t * (768 - 2 * t) >> 16; }
  int32_t FCell;
  int32_t FColumns;
  std::vector<int32_t> FValues;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: bench_quantize_picture OUT.png [WIDTH HEIGHT]\n");
    return 2;
  }
  const int32_t width = argc == 4 ? atoi(argv[2]) : 3000;
  const int32_t height = argc == 4 ? atoi(argv[3]) : 2000;
  if (width < 1 || height < 1 || width > 20000 || height > 20000) {
    fprintf(stderr, "bench_quantize_picture: sizes from 1 to 20000\n");
    return 2;
  }
  try {
    // The scene's colours, one field per channel; shared light and texture; fine grain.
    const TNoise scene[3] = {
        {width, height, 400, 11}, {width, height, 400, 23}, {width, height, 400, 37}};
    const TNoise light(width, height, 150, 41);
    const TNoise texture(width, height, 24, 53);
    const TNoise grain(width, height, 3, 67);
    uint32_t seed = 2463534242u;
    TPngWriter png(argv[1], width, height, PNG_COLOR_TYPE_RGB, 8, false, {}, 6);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (int32_t y = 0; y < height; ++y) {
      // Brighter at the top, as under a sky.
      const int32_t sky = 40 - 80 * y / height;
      for (int32_t x = 0; x < width; ++x) {
        const int32_t shade =
            sky + light.At(x, y) / 5 + texture.At(x, y) / 10 + grain.At(x, y) / 24;
        for (int c = 0; c < 3; ++c) {
          const int32_t noise = int32_t(NextRandom(seed) % 7) - 3;
          const int32_t v = 128 + scene[c].At(x, y) * 2 / 5 + shade + noise;
          row[size_t(x) * 3 + c] = uint8_t(std::clamp(v, 0, 255));
        }
      }
      png.WriteRow(row.data());
    }
    png.Finish();
  } catch (const std::exception& e) {
    fprintf(stderr, "bench_quantize_picture: %s\n", e.what());
    return 1;
  }
  return 0;
}
