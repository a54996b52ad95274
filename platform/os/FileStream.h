#pragma once
// A stream on a file of the file system.
#include <cstdint>
#include <string>

#include "platform/os/Exception.h"
#include "platform/os/Stream.h"

class EStreamError : public Exception {
 public:
  explicit EStreamError(std::u16string message, uint32_t osError = 0)
      : Exception(std::move(message)), OSError(osError) {}
  // The system's error code (GetLastError, errno) when the system refused; else 0.
  uint32_t OSError;
};
class EFCreateError : public EStreamError {
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};

enum class TFileMode {
  // Create the file or truncate it, for reading and writing, shared with no one while open.
  Create,
  // Open an existing file for reading; others may read it too, but not write it (on Windows
  // nor rename or delete it: what is read stays the file's content while the stream is open).
  OpenRead,
};

class TFileStream : public TStream {
 public:
  // Raises EFCreateError or EFOpenError, with the system's reason, when the file cannot be had.
  TFileStream(const std::u16string& fileName, TFileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

  const std::u16string& FileName() const { return FFileName; }
  // The system's handle (HANDLE on Windows, a descriptor on Linux), for calls that read the
  // open file themselves; it stays the stream's.
  intptr_t Handle() const { return FHandle; }

 private:
  std::u16string FFileName;
  intptr_t FHandle;  // HANDLE on Windows, a descriptor on Linux
};
