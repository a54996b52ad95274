#pragma once
// The names of GDI+ statuses, for the errors that name them. Windows only.
#include <string>

// clang-format off
#include "platform/os/Win.h"
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

// The status's name, as the flat API spells it: "Ok", "InvalidParameter", ...; "status N" for
// one this table does not know.
std::u16string GdiPlusStatusName(Gdiplus::GpStatus Status);
