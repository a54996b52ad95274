#include "platform/os/Stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Positions may lie this far out, so that a position plus an offset or a count stays in 64 bits.
constexpr int64_t kMaxPosition = INT64_MAX / 2;

// The most a block holds: what a std::string holds on the product's 32-bit build, and the same
// on every build, so that the native tests meet the product's limit.
constexpr int64_t kMaxBlock = INT32_MAX;

// A block size worked out in 64 bits and checked before it meets size_t: on the 32-bit build a
// cast alone would wrap a size near 2^32 to a small one. Raises what the string raises for a
// size it cannot hold.
size_t BlockSize(int64_t size) {
  if (size > kMaxBlock) throw std::length_error("TMemoryStream: more than a block can hold");
  return size_t(size);
}

}  // namespace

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
  const size_t end = BlockSize(FPosition + count);
  if (end > FBytes.size()) FBytes.resize(end, '\0');
  std::memcpy(FBytes.data() + size_t(FPosition), buffer, size_t(count));
  FPosition = int64_t(end);
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == soCurrent) base = FPosition;
  if (origin == soEnd) base = int64_t(FBytes.size());
  // Both clamps keep the sums here and in Write within 64 bits; no block comes near them.
  offset = std::clamp<int64_t>(offset, -kMaxPosition, kMaxPosition);
  FPosition = std::clamp<int64_t>(base + offset, 0, kMaxPosition);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  FBytes.resize(BlockSize(std::max<int64_t>(0, newSize)), '\0');
  FPosition = std::min<int64_t>(FPosition, int64_t(FBytes.size()));
}
