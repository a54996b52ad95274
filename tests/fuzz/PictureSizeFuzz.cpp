// Any bytes through the header reader that guards the decoders: no crash, no read outside the
// stream, no endless walk, the position kept, and sizes within their bounds.
#include <cstdint>
#include <string>

#include "imaging/PictureSize.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream stream;
  stream.Write("lead", 4);
  stream.Write(data, int32_t(size));
  stream.SetPosition(4);
  const TPictureSize found = FindPictureSize(stream);
  Require(stream.Position() == 4);
  const int64_t largest = int64_t(1) << 31;
  Require(found.Width >= 0 && found.Width <= largest);
  Require(found.Height >= 0 && found.Height <= largest);
  Require(found.Kind != TPictureKind::Unknown || found.Pixels() == 0);
  return 0;
}
