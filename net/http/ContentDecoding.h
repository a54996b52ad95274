#pragma once
// The gzip and deflate content codings of response bodies, inflated with zlib. A failure is
// a debugger line ("ZLibDecompress Error"), a body cut where it happened and a false result;
// only a failed inflater set-up raises.
#include <cstdint>

#include "platform/os/Exception.h"
#include "platform/os/Stream.h"

class EZCompressionError : public Exception {
 public:
  using Exception::Exception;
};

// The most bytes one body decodes to; no answer the program expects comes near it, so a body
// that inflates further is hostile and is cut there, as for corrupt data.
inline constexpr int32_t kMaxDecodedSize = 16 * 1024 * 1024;

// Inflates the zlib-format data from the input's position to its end, appending to output.
// True when the compressed data came to its end and decoded whole, within the cap.
bool InflateStream(TStream& input, TStream& output);

// Content-Encoding "deflate": zlib-format data only; anything else decodes to nothing. The
// input's position is where it was.
bool DeflateDecode(TMemoryStream& input, TStream& output);

// Content-Encoding "gzip": skips the member's header and inflates its deflate data; the
// input loses its trailer, which is not checked.
bool GzipDecode(TMemoryStream& input, TStream& output);
