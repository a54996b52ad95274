/*
 * Keeps a byte string and one shared position that reads, writes and seeks move, clamping
 * out-of-range requests instead of reporting errors.
 */
#include "net/transport/AnsiStringStream.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int64_t kMaxLength = INT32_MAX;
}

int32_t TAnsiStringStream::Read(void* buffer, int32_t count) {
  const int32_t available = static_cast<int32_t>(FDataString.size()) - FPosition;
  // The position never passes the length, so available is not negative; at the end this gives 0.
  const int32_t n = std::clamp(count, 0, available);
  if (n > 0) std::memcpy(buffer, FDataString.data() + FPosition, n);
  FPosition += n;
  return n;
}

int32_t TAnsiStringStream::Write(const void* buffer, int32_t count) {
  count = static_cast<int32_t>(std::clamp<int64_t>(count, 0, kMaxLength - FPosition));
  // Even a count of 0 cuts here: with 10 bytes and position 4, 4 remain.
  FDataString.resize(size_t(FPosition) + count);
  if (count > 0) std::memcpy(FDataString.data() + FPosition, buffer, count);
  FPosition += count;
  return count;
}

int64_t TAnsiStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t length = int64_t(FDataString.size());
  // Twice the maximum still reaches past either end from any position, so the result is unchanged.
  offset = std::clamp(offset, -2 * kMaxLength, 2 * kMaxLength);  // no overflow below
  int64_t position = FPosition;
  if (origin == soBeginning) position = offset;
  if (origin == soCurrent) position = FPosition + offset;
  if (origin == soEnd) position = length + offset;
  FPosition = static_cast<int32_t>(std::clamp<int64_t>(position, 0, length));
  return FPosition;
}

void TAnsiStringStream::SetSize(int64_t newSize) {
  FDataString.resize(size_t(std::clamp<int64_t>(newSize, 0, kMaxLength)));
  // Shrinking below the position pulls it back to the new end, which Read relies on.
  FPosition = std::min(FPosition, static_cast<int32_t>(FDataString.size()));
}
