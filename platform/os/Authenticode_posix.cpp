#include "platform/os/Authenticode.h"

// TRUST_E_PROVIDER_UNKNOWN: this system has no provider to judge a signature, so none holds.
bool IsSignedBy(TFileStream&, const std::u16string&, uint32_t& Error) {
  Error = 0x800B0001;
  return false;
}
