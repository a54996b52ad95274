#pragma once
// Windows-only helpers for calling the wide APIs with our UTF-16 text.
#include <windows.h>

#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == 2, "the wide Windows calls take UTF-16");

inline const wchar_t* WideZ(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
// Null gives empty text.
inline std::u16string FromWide(const wchar_t* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

// Writes every byte to a file, pipe or console handle; stops at the first failure.
inline void WriteAll(HANDLE handle, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0)
      return;
    done += written;
  }
}

// The bytes of a resource of the module (null: the program's own), as the loader keeps them;
// false when it has none of that name and type. Names match without regard to case.
inline bool ResourceBytes(HMODULE Module, const wchar_t* Name, const wchar_t* Type,
                          std::string_view& Bytes) {
  if (!Module) Module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(Module, Name, Type);
  HGLOBAL data = info ? LoadResource(Module, info) : nullptr;
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes) return false;
  Bytes = std::string_view(static_cast<const char*>(bytes), SizeofResource(Module, info));
  return true;
}

// A window's text (its caption).
inline std::u16string WindowCaption(HWND Window) {
  std::u16string text(size_t(GetWindowTextLengthW(Window)) + 1, u'\0');
  text.resize(size_t(GetWindowTextW(Window, Wide(text.data()), int(text.size()))));
  return text;
}
