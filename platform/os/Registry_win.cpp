#include <vector>

#include "platform/os/Registry.h"
#include "platform/os/Win.h"

namespace {
struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

// The text with its %VARIABLES% replaced from the environment; empty when that fails.
std::u16string Expanded(const std::u16string& text) {
  std::vector<wchar_t> buffer(text.size() + 64);
  // The environment may change between the calls: ask again for as long as it grows.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = ExpandEnvironmentStringsW(WideZ(text), buffer.data(), DWORD(buffer.size()));
    if (n == 0) return {};
    // n counts the terminator, whether or not it fitted.
    if (n <= buffer.size())
      return std::u16string(reinterpret_cast<char16_t*>(buffer.data()), n - 1);
    buffer.resize(n);
  }
  return {};
}
}  // namespace

bool ReadLocalMachineString(const std::u16string& KeyPath, const std::u16string& ValueName,
                            std::u16string& Value) {
  Value.clear();
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideZ(KeyPath), 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return false;
  KeyCloser closer{key};
  DWORD type = 0, size = 0;
  // The value may grow between the two calls: ask again for as long as it does.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (RegQueryValueExW(key, WideZ(ValueName), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return true;
    // Whole characters, and room for a terminator that the stored value may lack.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, 0);
    DWORD got = size;
    const LONG status = RegQueryValueExW(key, WideZ(ValueName), nullptr, &type,
                                         reinterpret_cast<BYTE*>(buffer.data()), &got);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return true;
    size_t n = got / sizeof(wchar_t);
    while (n > 0 && buffer[n - 1] == 0) --n;
    Value.assign(reinterpret_cast<const char16_t*>(buffer.data()), n);
    if (type == REG_EXPAND_SZ) Value = Expanded(Value);
    return true;
  }
  return true;
}
