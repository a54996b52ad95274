#include "app/CarriedLibrary.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/os/FileStream.h"

namespace {

bool CarriedBytes(HMODULE Module, const std::u16string& Name, std::string_view& Bytes) {
  return ResourceBytes(Module, WideZ(Name), reinterpret_cast<LPCWSTR>(RT_RCDATA), Bytes);
}

bool StreamHoldsBytes(TStream& Stream, std::string_view Expected) {
  if (Stream.Size() != int64_t(Expected.size())) return false;
  std::vector<char> buffer(64 * 1024);
  size_t offset = 0;
  while (offset < Expected.size()) {
    const int32_t got = Stream.Read(buffer.data(), int32_t(buffer.size()));
    if (got <= 0 || size_t(got) > Expected.size() - offset ||
        Expected.compare(offset, size_t(got), std::string_view(buffer.data(), size_t(got))) != 0) {
      return false;
    }
    offset += size_t(got);
  }
  return true;
}

}  // namespace

bool ExtractResourceToFile(const std::u16string& Name, const std::u16string& FileName,
                           HMODULE Module) {
  std::string_view bytes;
  if (!CarriedBytes(Module, Name, bytes)) return false;
  try {
    TFileStream file(FileName, TFileMode::Create);
    while (!bytes.empty()) {
      const int32_t n = file.Write(bytes.data(), int32_t(std::min<size_t>(bytes.size(), 1u << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

HMODULE LoadCarriedLibrary(const std::u16string& Name, const std::u16string& FileName,
                           HMODULE Module) {
  std::string_view bytes;
  if (!CarriedBytes(Module, Name, bytes)) return nullptr;
  try {
    // Shared for reading only: while the stream is open nobody can write, rename or delete
    // the file, so the loader maps the very bytes that were compared. Another process that has
    // the library loaded does not stand in the way, as it holds it for reading too.
    TFileStream file(FileName, TFileMode::OpenRead);
    if (!StreamHoldsBytes(file, bytes)) return nullptr;
    return LoadLibraryW(WideZ(FileName));
  } catch (const EStreamError&) {
    return nullptr;
  }
}
