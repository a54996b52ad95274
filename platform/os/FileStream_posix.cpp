#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/FileStream.h"

namespace {
// Devices such as /dev/null cannot be cut to length, and need not be.
bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

// Sharing is by advisory locks: a created file holds an exclusive lock, a file open for
// reading a shared one, so our own streams exclude each other as on Windows.

TFileStream::TFileStream(const std::u16string& fileName, TFileMode mode) : FFileName(fileName) {
  const bool create = mode == TFileMode::Create;
  const std::string path = TextToUtf8(fileName);
  int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && flock(fd, (create ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (fd >= 0 && create && IsRegularFile(fd) && ftruncate(fd, 0) != 0) {
    error = errno;
  }
  if (error != 0) {
    if (fd >= 0) close(fd);
    const std::u16string reason = SysErrorMessage(error);
    if (create) throw EFCreateError(u"Cannot create file \"" + fileName + u"\": " + reason, error);
    throw EFOpenError(u"Cannot open file \"" + fileName + u"\": " + reason, error);
  }
  FHandle = fd;
}

TFileStream::~TFileStream() { close(static_cast<int>(FHandle)); }

int32_t TFileStream::Read(void* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count) {
    const ssize_t n =
        read(static_cast<int>(FHandle), static_cast<char*>(buffer) + total, size_t(count - total));
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop as the end of the file does: the caller sees a short count, or 0 if
    // nothing was read.
    if (n <= 0) break;
    total += static_cast<int32_t>(n);
  }
  return total;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count) {
    const ssize_t n = write(static_cast<int>(FHandle), static_cast<const char*>(buffer) + total,
                            size_t(count - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<int32_t>(n);
  }
  return total;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Indexed by origin, so the order must follow the values from soBeginning to soEnd.
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < soBeginning || origin > soEnd) return -1;
  return lseek(static_cast<int>(FHandle), offset, kWhence[origin]);
}

void TFileStream::SetSize(int64_t newSize) {
  const int64_t position = Seek(0, soCurrent);
  if (ftruncate(static_cast<int>(FHandle), newSize) != 0) {
    throw EStreamError(u"Cannot resize \"" + FFileName + u"\": " + SysErrorMessage(errno));
  }
  // ftruncate does not move the position. Cutting to 40 bytes moves a position of 100 back to 40
  // and leaves one of 10 alone.
  if (position > newSize) Seek(newSize, soBeginning);
}
