#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "platform/os/Guid.h"
#include "platform/os/Text.h"

namespace {

// The kernel's random source (getrandom, Linux 3.17 and later); a read that the source cannot
// complete fails the whole GUID rather than leaving bytes unset.
bool RandomBytes(uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CreateGuid(TGuid& guid) {
  uint8_t b[16];
  if (!RandomBytes(b, sizeof b)) return false;
  guid.D1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  guid.D2 = uint16_t(b[4] << 8 | b[5]);
  // RFC 4122, 4.4: version 4 (random) in the top four bits of D3, and the variant 10 in the
  // top two bits of D4[0].
  guid.D3 = uint16_t((b[6] & 0x0F) << 8 | b[7] | 0x4000);
  for (int i = 0; i < 8; ++i) guid.D4[i] = b[8 + i];
  guid.D4[0] = uint8_t((guid.D4[0] & 0x3F) | 0x80);
  return true;
}

std::u16string GuidToString(const TGuid& guid) {
  std::u16string text;
  text.reserve(38);
  const auto put = [&text](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      text += char16_t(HexDigit(int(value >> shift)));
  };
  text += u'{';
  put(guid.D1, 8);
  text += u'-';
  put(guid.D2, 4);
  text += u'-';
  put(guid.D3, 4);
  text += u'-';
  put(guid.D4[0], 2);
  put(guid.D4[1], 2);
  text += u'-';
  for (int i = 2; i < 8; ++i) put(guid.D4[i], 2);
  text += u'}';
  return text;
}
