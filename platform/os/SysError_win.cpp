/*
 * Asks Windows for the text of an error code, trims its trailing line break, and falls back to the
 * number when nothing remains.
 */
#include "platform/os/Exception.h"
#include "platform/os/Win.h"

std::u16string SysErrorMessage(uint32_t code) {
  wchar_t buffer[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buffer, 512, nullptr);
  std::u16string text(reinterpret_cast<const char16_t*>(buffer), n);
  text = std::u16string(TrimRight(text));
  if (text.empty()) text = u"System error " + IntToText(code);
  return text;
}
