#include "net/http/ContentDecoding.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/os/DebugOutput.h"
#include "platform/os/Text.h"

namespace {

constexpr int32_t kStep = 32768;
constexpr char16_t kInflateError[] = u"ZLibDecompress Error";

// Ends the inflater on every way out, including an output stream that raises.
class TInflater {
 public:
  // windowBits as zlib takes them: 15 for zlib-format data, -15 for raw deflate data.
  explicit TInflater(int windowBits) {
    const int r = inflateInit2(&FStream, windowBits);
    if (r != Z_OK) throw EZCompressionError(AsciiToText(zError(r)));
  }
  ~TInflater() {
    if (inflateEnd(&FStream) < 0) DebugOutput(kInflateError);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  z_stream& Stream() { return FStream; }

 private:
  z_stream FStream{};  // zero-filled, so zlib uses its own memory functions
};

bool Inflate(TStream& input, TStream& output, int windowBits) {
  TInflater inflater(windowBits);
  z_stream& z = inflater.Stream();
  // On the heap: hit threads may have small stacks.
  std::vector<unsigned char> in(kStep), out(kStep);
  int32_t written = 0;
  for (;;) {
    const int32_t n = input.Read(in.data(), kStep);
    // The input ran out before the end of the compressed data: the body was cut short.
    if (n <= 0) return false;
    z.next_in = in.data();
    z.avail_in = uInt(n);
    for (;;) {
      z.next_out = out.data();
      z.avail_out = uInt(kStep);
      const int r = inflate(&z, Z_NO_FLUSH);
      const int32_t produced = kStep - int32_t(z.avail_out);
      const int32_t kept = std::min(produced, kMaxDecodedSize - written);
      if (kept > 0) output.Write(out.data(), kept);
      written += kept;
      if (kept < produced) {
        DebugOutput(kInflateError);
        return false;
      }
      // No progress without more input, for example when the last output buffer was filled
      // exactly as the input ran out: that is not corrupt data, so read on.
      if (r == Z_BUF_ERROR && z.avail_in == 0) break;
      if (r != Z_OK) {
        if (r < 0) DebugOutput(kInflateError);
        return r == Z_STREAM_END;
      }
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  }
}

}  // namespace

bool InflateStream(TStream& input, TStream& output) { return Inflate(input, output, 15); }

bool DeflateDecode(TMemoryStream& input, TStream& output) {
  const int64_t start = input.Position();
  uint8_t header[2];
  const bool zlibFormat = input.Read(header, 2) == 2 && (header[0] * 256 + header[1]) % 31 == 0;
  input.SetPosition(start);
  if (!zlibFormat) return false;
  const bool ok = InflateStream(input, output);
  input.SetPosition(start);
  return ok;
}

bool GzipDecode(TMemoryStream& input, TStream& output) {
  const int64_t size = input.Size();
  // A body shorter than its header ends every skip at its end.
  auto skip = [&](int64_t n) { input.SetPosition(std::min(input.Position() + n, size)); };
  auto readByte = [&]() -> int {
    uint8_t b;
    return input.Read(&b, 1) == 1 ? b : -1;
  };
  skip(3);  // ID1, ID2, CM
  const int flags = std::max(readByte(), 0);
  skip(6);  // MTIME, XFL, OS
  if (flags & 4) {
    const int lo = std::max(readByte(), 0);
    const int hi = std::max(readByte(), 0);
    skip(lo | hi << 8);
  }
  if (flags & 8) {
    while (readByte() > 0) {
    }
  }
  if (flags & 16) {
    while (readByte() > 0) {
    }
  }
  if (flags & 2) skip(2);
  // The member's deflate data goes to the inflater as raw deflate data, which ends with its
  // last block; the trailer (CRC and size) is not fed to it, nor checked.
  const int64_t dataStart = input.Position();
  // A member needs its ten header bytes, the deflate data and the eight trailer bytes.
  if (dataStart < 10 || size - 8 <= dataStart) return false;
  input.SetSize(size - 8);
  input.SetPosition(dataStart);
  return Inflate(input, output, -15);
}
