#pragma once
// The guard that lets one copy of the program run per Windows logon.
#include "platform/os/Win.h"

// Creates (or opens) the named mutex "tarvelodownlaoder" and keeps its handle for the life of
// the process. False when another process made it first.
bool IsFirstInstance();
// Releases the mutex and ignores the result. The handle stays open, so the name stays taken
// until the process has ended.
void ReleaseInstanceMutex();

// The decision on what CreateMutexW gave: the mutex and GetLastError right after the call.
// Another copy runs when the mutex was there already, also when it could not be opened at all
// because its maker (an elevated copy) gave this user no access to it. Any other failure
// counts as no other copy, so that the program still runs.
bool AnotherInstanceHolds(HANDLE Mutex, DWORD LastError);
