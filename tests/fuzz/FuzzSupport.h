#pragma once
// What the fuzz targets share: a check that stops the run, and text from raw input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/os/Text.h"

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// The first byte picks how the rest becomes text: bytes widened one to one, or little-endian
// UTF-16 code units (any text, lone surrogates included).
inline std::u16string FuzzText(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::u16string text;
  if (data[0] & 1) {
    for (size_t i = 1; i + 1 < size; i += 2) text += char16_t(data[i] | data[i + 1] << 8);
  } else {
    text = AsciiToText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  return text;
}
