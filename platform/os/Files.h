#pragma once
// Files, folders and the environment, as the install flow needs them.
#include <cstdint>
#include <string>
#include <string_view>

// The path delimiter of the system: a backslash on Windows, a slash on Linux.
#ifdef _WIN32
inline constexpr char16_t kPathDelimiter = u'\\';
#else
inline constexpr char16_t kPathDelimiter = u'/';
#endif

// Path with one delimiter at its end (an empty path gives a lone delimiter).
std::u16string IncludeTrailingPathDelimiter(std::u16string Path);
// The folder part of FileName up to and including its last delimiter (empty when none).
std::u16string ExtractFilePath(const std::u16string& FileName);

// The value of an environment variable; empty when it is not set.
std::u16string GetEnvVar(const std::u16string& Name);

// The user's temporary folder as the system gives it, ending with a delimiter (on Windows
// GetTempPathW into a buffer of 260 characters; on Linux TMPDIR, else /tmp). Empty when the
// system gives none: GetTempPathW fails or needs more room, or TMPDIR is a relative path.
std::u16string SystemTempPath();

// Creates Dir together with any missing parent folders; true when it exists afterwards.
bool ForceDirectories(const std::u16string& Dir);

// Renames a file. Without Replace an existing target makes it fail (MoveFileW); with it the
// target is replaced (MoveFileExW with MOVEFILE_REPLACE_EXISTING). False on failure, with the
// system error code in LastOSError().
bool RenameFile(const std::u16string& From, const std::u16string& To, bool Replace);

bool FileExists(const std::u16string& FileName);

// Whether Name can stand as one file or folder name on every system: not empty, no path
// delimiter, no "." or "..", no quote, none of <>:|?* and no control character, no trailing
// dot or blank, and not a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
// without an extension). Names from the network go into paths and a command line through it.
bool IsPlainFileName(std::u16string_view Name);

// The error code of the last failed call on this thread (GetLastError, errno).
uint32_t LastOSError();
