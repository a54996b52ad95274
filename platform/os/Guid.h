#pragma once
// Globally unique identifiers, laid out as the Windows GUID and written in its registry form.
#include <cstdint>
#include <string>

struct TGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0, D3 = 0;
  uint8_t D4[8] = {};
};

// A new random GUID; false when the system cannot make one.
bool CreateGuid(TGuid& guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters of upper-case hex: D1, D2, D3,
// then D4[0..1], then D4[2..7], as StringFromGUID2 writes it.
std::u16string GuidToString(const TGuid& guid);
