#include "imaging/GdiPlusStatus.h"

#include <iterator>

#include "platform/os/Text.h"

using namespace Gdiplus;

std::u16string GdiPlusStatusName(GpStatus Status) {
  static const char16_t* const kNames[] = {u"Ok",
                                           u"GenericError",
                                           u"InvalidParameter",
                                           u"OutOfMemory",
                                           u"ObjectBusy",
                                           u"InsufficientBuffer",
                                           u"NotImplemented",
                                           u"Win32Error",
                                           u"WrongState",
                                           u"Aborted",
                                           u"FileNotFound",
                                           u"ValueOverflow",
                                           u"AccessDenied",
                                           u"UnknownImageFormat",
                                           u"FontFamilyNotFound",
                                           u"FontStyleNotFound",
                                           u"NotTrueTypeFont",
                                           u"UnsupportedGdiplusVersion",
                                           u"GdiplusNotInitialized",
                                           u"PropertyNotFound",
                                           u"PropertyNotSupported",
                                           u"ProfileNotFound"};
  const auto index = static_cast<size_t>(Status);
  if (index < std::size(kNames)) return kNames[index];
  return u"status " + IntToText(int64_t(index));
}
