#pragma once
// The guard that lets one copy of the program run per Windows logon.

// Creates (or opens) the named mutex "tarvelodownlaoder" and keeps its handle for the life of
// the process. False when another process made it first.
bool IsFirstInstance();
// Releases the mutex and ignores the result. The handle stays open, so the name stays taken
// until the process has ended.
void ReleaseInstanceMutex();
