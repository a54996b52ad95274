#pragma once
// The run-time half of cmake/DelayLoad.cmake: a system DLL loaded on the first call
// into it, from the system folder alone.
#include "platform/os/Win.h"

// Loads Dll from the system folder (once; it stays loaded), looks up Name and stores it in
// Slot, the import pointer that callers jump through. Null when either fails, with the
// system's error set.
void* DelayedEntry(const wchar_t* Dll, const char* Name, void*& Slot);
