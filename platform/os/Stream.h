#pragma once
// The abstract byte stream that request bodies, downloads and pictures go through, and the
// in-memory stream beside it.
#include <cstdint>
#include <string>

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  // Copies up to count bytes; returns how many (0 at the end).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Returns how many bytes were written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // The size as Seek(0, soEnd) finds it; the position is kept.
  int64_t Size();
};

// A growable block of memory. The position may lie beyond the end: reads there give 0 and a
// write there fills the gap with zeros. The block holds at most 2^31 - 1 bytes: a Write or
// SetSize beyond that raises std::length_error and changes nothing; one that runs out of memory
// raises std::bad_alloc.
class TMemoryStream : public TStream {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

  const std::string& Bytes() const { return FBytes; }

 private:
  std::string FBytes;
  int64_t FPosition = 0;
};
