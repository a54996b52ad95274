/*
 * Converts between UTF-16 and the system's ANSI code page. Each direction calls the API twice,
 * first to measure the result and then to fill a string of that size.
 */
#include <climits>

#include "platform/os/Text.h"
#include "platform/os/Win.h"

std::string TextToAnsi(std::u16string_view text) {
  // The API takes int lengths and fails on zero, so empty and oversized input return early.
  if (text.empty() || text.size() > INT_MAX / 2) return {};
  const int n = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_ACP, 0, Wide(text.data()), n, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0)
    WideCharToMultiByte(CP_ACP, 0, Wide(text.data()), n, out.data(), size, nullptr, nullptr);
  return out;
}

std::u16string AnsiToText(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX / 2) return {};
  const int n = static_cast<int>(bytes.size());
  const int size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, nullptr, 0);
  std::u16string out(size > 0 ? size : 0, u'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, Wide(out.data()), size);
  return out;
}
