#include "platform/os/FileStream.h"
#include "platform/os/Win.h"

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

TFileStream::TFileStream(const std::u16string& fileName, TFileMode mode) : FFileName(fileName) {
  const bool create = mode == TFileMode::Create;
  HANDLE h = CreateFileW(WideZ(fileName), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                         create ? 0 : FILE_SHARE_READ, nullptr,
                         create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const std::u16string reason = SysErrorMessage(error);
    if (create) throw EFCreateError(u"Cannot create file \"" + fileName + u"\": " + reason, error);
    throw EFOpenError(u"Cannot open file \"" + fileName + u"\": " + reason, error);
  }
  FHandle = reinterpret_cast<intptr_t>(h);
}

TFileStream::~TFileStream() { CloseHandle(H(FHandle)); }

int32_t TFileStream::Read(void* buffer, int32_t count) {
  DWORD n = 0;
  // A negative count would turn into a huge unsigned length. A failed read returns 0, just like
  // the end of the file.
  if (count <= 0 || !ReadFile(H(FHandle), buffer, count, &n, nullptr)) return 0;
  return static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  DWORD n = 0;
  if (count <= 0 || !WriteFile(H(FHandle), buffer, count, &n, nullptr)) return 0;
  return static_cast<int32_t>(n);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  static const DWORD kMethod[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  if (origin < soBeginning || origin > soEnd) return -1;
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(H(FHandle), distance, &position, kMethod[origin])) return -1;
  return position.QuadPart;
}

void TFileStream::SetSize(int64_t newSize) {
  const int64_t position = Seek(0, soCurrent);
  // SetEndOfFile cuts or extends the file at the current position, so the position has to move
  // there first.
  Seek(newSize, soBeginning);
  const bool ok = SetEndOfFile(H(FHandle));
  // Read before the next Seek, whose own system call could replace the code.
  const DWORD error = GetLastError();
  // Goes back to the old position, or to the new end if that comes first: 100 cut to 40 gives 40,
  // 10 stays 10.
  Seek(position < newSize ? position : newSize, soBeginning);
  if (!ok) throw EStreamError(u"Cannot resize \"" + FFileName + u"\": " + SysErrorMessage(error));
}
