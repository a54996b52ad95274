#include "app/CarriedLibrary.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// The resource's bytes; false when the module has no such RCDATA resource. Resource names
// match without regard to case.
bool ResourceBytes(HMODULE Module, const std::u16string& Name, std::string_view& Bytes) {
  if (!Module) Module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(Module, WideZ(Name), reinterpret_cast<LPCWSTR>(RT_RCDATA));
  HGLOBAL data = info ? LoadResource(Module, info) : nullptr;
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes) return false;
  Bytes = std::string_view(static_cast<const char*>(bytes), SizeofResource(Module, info));
  return true;
}

class THandle {
 public:
  explicit THandle(HANDLE Handle) : FHandle(Handle) {}
  ~THandle() {
    if (Valid()) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }
  HANDLE Get() const { return FHandle; }

 private:
  HANDLE FHandle;
};

bool FileHoldsBytes(HANDLE File, std::string_view Expected) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(File, &size) || uint64_t(size.QuadPart) != Expected.size()) return false;
  std::vector<char> buffer(64 * 1024);
  size_t offset = 0;
  while (offset < Expected.size()) {
    DWORD got = 0;
    if (!ReadFile(File, buffer.data(), DWORD(buffer.size()), &got, nullptr) || got == 0) {
      return false;
    }
    if (got > Expected.size() - offset ||
        Expected.compare(offset, got, std::string_view(buffer.data(), got)) != 0) {
      return false;
    }
    offset += got;
  }
  return true;
}

}  // namespace

bool ExtractResourceToFile(const std::u16string& Name, const std::u16string& FileName,
                           HMODULE Module) {
  std::string_view bytes;
  if (!ResourceBytes(Module, Name, bytes)) return false;
  THandle file(CreateFileW(WideZ(FileName), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - offset, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data() + offset, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    offset += written;
  }
  return true;
}

HMODULE LoadCarriedLibrary(const std::u16string& Name, const std::u16string& FileName,
                           HMODULE Module) {
  std::string_view bytes;
  if (!ResourceBytes(Module, Name, bytes)) return nullptr;
  // Shared for reading only: while this handle is open nobody can write, rename or delete
  // the file, so the loader maps the very bytes that were compared. Another process that has
  // the library loaded does not stand in the way, as it holds it for reading too.
  THandle file(CreateFileW(WideZ(FileName), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid() || !FileHoldsBytes(file.Get(), bytes)) return nullptr;
  return LoadLibraryW(WideZ(FileName));
}
