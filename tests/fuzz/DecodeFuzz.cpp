// Whatever a hostile server sends as a gzip or deflate body: the decoders never crash,
// overrun or hang, stay within the decoded-size cap, and a zlib-format body decodes to
// exactly what zlib's inflater makes of it in one go.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http/ContentDecoding.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// All that zlib inflates from the whole input at once, up to one byte past the cap.
std::string Reference(const std::string& body) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = uInt(body.size());
  char buf[65536];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK && out.size() <= size_t(kMaxDecodedSize));
  inflateEnd(&z);
  if (out.size() > size_t(kMaxDecodedSize)) out.resize(size_t(kMaxDecodedSize));
  return out;
}

std::string Decode(bool gzip, const std::string& body) {
  TMemoryStream input, output;
  input.Write(body.data(), int32_t(body.size()));
  input.SetPosition(0);
  if (gzip) {
    GzipDecode(input, output);
  } else {
    DeflateDecode(input, output);
    Require(input.Position() == 0);
  }
  Require(output.Bytes().size() <= size_t(kMaxDecodedSize));
  return output.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Decode(true, body);
  const std::string decoded = Decode(false, body);
  const bool zlibHeader = size >= 2 && (data[0] * 256 + data[1]) % 31 == 0;
  Require(zlibHeader ? decoded == Reference(body) : decoded.empty());
  return 0;
}
