#include "platform/os/Stream.h"

#include <algorithm>
#include <cstring>

int64_t TStream::Size() {
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  const int64_t available = int64_t(FBytes.size()) - FPosition;
  const int32_t n = static_cast<int32_t>(std::clamp<int64_t>(available, 0, std::max(count, 0)));
  if (n > 0) std::memcpy(buffer, FBytes.data() + FPosition, n);
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const size_t end = static_cast<size_t>(FPosition) + count;
  if (end > FBytes.size()) FBytes.resize(end, '\0');
  std::memcpy(FBytes.data() + FPosition, buffer, count);
  FPosition = int64_t(end);
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == soCurrent) base = FPosition;
  if (origin == soEnd) base = int64_t(FBytes.size());
  // Clamped so that the sum cannot overflow; no memory stream comes near these sizes.
  offset = std::clamp<int64_t>(offset, INT64_MIN / 2, INT64_MAX / 2);
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  FBytes.resize(static_cast<size_t>(std::max<int64_t>(0, newSize)), '\0');
  FPosition = std::min<int64_t>(FPosition, int64_t(FBytes.size()));
}
