#pragma once
// A stream over a byte string held in memory: form bodies, and bodies read into a string.
#include <cstdint>
#include <string>

#include "platform/os/Stream.h"

class TAnsiStringStream : public TStream {
 public:
  explicit TAnsiStringStream(std::string initial = {}) : FDataString(std::move(initial)) {}

  int32_t Read(void* buffer, int32_t count) override;
  // Sets the length to position + count first, so a write that ends before the old end cuts
  // off everything after the written bytes.
  int32_t Write(const void* buffer, int32_t count) override;
  // Offsets from soEnd are added to the length, as for every stream: Seek(-2, soEnd) lands
  // two bytes before the end. The position is clamped to 0 .. length.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

  const std::string& DataString() const { return FDataString; }

 private:
  std::string FDataString;
  int32_t FPosition = 0;  // 0 <= FPosition <= length of FDataString, always
};
