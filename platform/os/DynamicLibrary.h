#pragma once
// Loading a shared library by name from the system's search path, and looking up exports.
#include <string>

using TLibraryHandle = void*;

// The file name of a shared library: "SSL" is SSL.dll on Windows and libSSL.so on Linux.
std::u16string SharedLibraryFileName(const std::u16string& baseName);
// Null when the library cannot be loaded.
TLibraryHandle LoadSharedLibrary(const std::u16string& fileName);
// A library of ours that ships beside the program: on Windows the file of that name in the
// program's own folder, by its full path, and nowhere else (no search of the current folder
// or PATH when it is missing); on Linux from the standard search path, as LoadSharedLibrary.
TLibraryHandle LoadProgramLibrary(const std::u16string& fileName);
void* SharedLibrarySymbol(TLibraryHandle library, const char* name);
void FreeSharedLibrary(TLibraryHandle library);
