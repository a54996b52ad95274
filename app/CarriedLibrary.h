#pragma once
// Libraries that the program carries as RCDATA resources and writes to the temporary folder,
// for components that expect them loaded under their standard file names.
#include <string>

#include "platform/os/Win.h"

// Writes the resource Name of Module (none: the program's own) to FileName, created or
// truncated. False, reporting nothing, when there is no such resource or the file cannot be
// written (a copy in use by another process, for one).
bool ExtractResourceToFile(const std::u16string& Name, const std::u16string& FileName,
                           HMODULE Module = nullptr);

// Loads FileName only when its bytes are exactly those of the resource Name of Module: a file
// that someone else put there is never loaded, while a copy from an earlier run that could not
// be overwritten (it is in use) still is. The file is held open against writers, renames and
// deletion from the comparison until it is loaded. Null when there is no such resource, the
// file differs or cannot be read, or the load fails.
HMODULE LoadCarriedLibrary(const std::u16string& Name, const std::u16string& FileName,
                           HMODULE Module = nullptr);
