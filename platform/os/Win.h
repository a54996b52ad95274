#pragma once
// Windows-only helpers for calling the wide APIs with our UTF-16 text.
#include <windows.h>

#include <string>

static_assert(sizeof(wchar_t) == 2, "the wide Windows calls take UTF-16");

inline const wchar_t* WideZ(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
