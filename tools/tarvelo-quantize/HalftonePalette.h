#pragma once
// The palette that GDI+ gives a new 8-bit indexed bitmap (as measured under Wine 8): the
// sixteen system colours in entries 0 to 15, transparent black in 16 to 39 and a 6 x 6 x 6
// colour cube in 40 to 255. tarvelo-quantize keeps it in the entries the quantizer does not
// set, as ReduceColors does; the Wine test of ReduceColors checks it against GDI+'s own.
#include <array>
#include <cstdint>

inline std::array<uint32_t, 256> HalftonePalette() {
  std::array<uint32_t, 256> palette{};
  // Bit 0 of the entry is red, bit 1 green, bit 2 blue: half on in 0 to 7, full on in 8 to 15,
  // where 8 (which would be black again) is silver.
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t on = i < 8 ? 0x80 : 0xFF;
    palette[i] = 0xFF000000u | (i & 1 ? on << 16 : 0) | (i & 2 ? on << 8 : 0) | (i & 4 ? on : 0);
  }
  palette[8] = 0xFFC0C0C0u;
  // Blue changes fastest, red slowest, in steps of 0x33.
  for (uint32_t i = 40; i < 256; ++i) {
    const uint32_t k = i - 40;
    palette[i] = 0xFF000000u | (k / 36 * 0x33) << 16 | (k / 6 % 6 * 0x33) << 8 | (k % 6 * 0x33);
  }
  return palette;
}
