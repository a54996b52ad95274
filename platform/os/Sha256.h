#pragma once
// SHA-256 (FIPS 180-4), for checking a downloaded file against the digest it was announced with.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TStream;

class TSha256 {
 public:
  TSha256();
  // Any number of calls, in pieces of any size.
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The 32-byte digest; the object is spent afterwards.
  std::string Final();

 private:
  void Block(const uint8_t* block);

  uint32_t FState[8];
  uint64_t FLength = 0;  // bytes so far
  uint8_t FBuffer[64];
  size_t FBuffered = 0;
};

// The digest of bytes, as 64 upper-case hexadecimal digits.
std::u16string Sha256Hex(std::string_view bytes);
// The digest of a file's content as 64 upper-case hexadecimal digits; false when the file
// cannot be read.
bool FileSha256Hex(const std::u16string& FileName, std::u16string& Hex);
// The digest of what Stream holds from its position to its end, read through it; false when
// Stop, asked between pieces, says so.
bool StreamSha256Hex(TStream& Stream, std::u16string& Hex, const std::function<bool()>& Stop = {});
// Whether Text is a digest as written: 64 hexadecimal digits, in either case.
bool IsSha256Hex(std::u16string_view Text);
