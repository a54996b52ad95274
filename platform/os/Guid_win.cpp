/*
 * Makes new GUIDs with COM's generator and writes them as text, copying field by field between
 * TGuid and the system's GUID so that neither needs the other's layout.
 */
#include <objbase.h>

#include "platform/os/Guid.h"
#include "platform/os/Win.h"

namespace {

GUID ToGuid(const TGuid& guid) {
  GUID g;
  g.Data1 = guid.D1;
  g.Data2 = guid.D2;
  g.Data3 = guid.D3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = guid.D4[i];
  return g;
}

}  // namespace

bool CreateGuid(TGuid& guid) {
  GUID g;
  if (FAILED(CoCreateGuid(&g))) return false;
  guid.D1 = g.Data1;
  guid.D2 = g.Data2;
  guid.D3 = g.Data3;
  for (int i = 0; i < 8; ++i) guid.D4[i] = g.Data4[i];
  return true;
}

std::u16string GuidToString(const TGuid& guid) {
  // 38 characters and the terminating NUL.
  wchar_t buffer[39];
  const GUID g = ToGuid(guid);
  const int n = StringFromGUID2(g, buffer, 39);
  // The count includes the terminator, hence n - 1 below: 39 gives 38 characters.
  if (n <= 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n - 1);
}
