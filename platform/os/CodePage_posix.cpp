#include "platform/os/Text.h"

// Linux has no system code page: Latin-1 stands in, so ASCII passes both ways unchanged.

std::string TextToAnsi(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = text[i] < 256 ? static_cast<char>(text[i]) : '?';
  return out;
}

std::u16string AnsiToText(std::string_view bytes) { return AsciiToText(bytes); }
