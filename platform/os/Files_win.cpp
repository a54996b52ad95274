#include <vector>

#include "platform/os/Files.h"
#include "platform/os/Win.h"

namespace {

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsFolder(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(WideZ(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Where the folders to be made begin: past a drive ("C:" or "C:\"), a UNC share
// ("\\server\share\"), a device path ("\\?\C:\", "\\?\UNC\server\share\") or a leading
// delimiter. Nothing in that part can be created.
size_t RootLength(const std::u16string& path) {
  auto skipPart = [&](size_t at) {
    while (at < path.size() && !IsSlash(path[at])) ++at;
    return at < path.size() ? at + 1 : at;
  };
  if (path.size() >= 2 && path[1] == u':') {
    return path.size() >= 3 && IsSlash(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1])) {
    size_t at = 2;
    if (path.size() >= 4 && (path[2] == u'?' || path[2] == u'.') && IsSlash(path[3])) {
      at = 4;
      if (path.size() >= at + 2 && path[at + 1] == u':')
        return path.size() >= at + 3 && IsSlash(path[at + 2]) ? at + 3 : at + 2;
      if (path.compare(at, 4, u"UNC\\") != 0) return skipPart(at);
      at += 4;
    }
    return skipPart(skipPart(at));  // server, then share
  }
  return !path.empty() && IsSlash(path[0]) ? 1 : 0;
}

}  // namespace

std::u16string GetEnvVar(const std::u16string& Name) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(WideZ(Name), buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < buffer.size()) return std::u16string(reinterpret_cast<char16_t*>(buffer.data()), n);
    buffer.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::u16string SystemTempPath() {
  wchar_t buffer[260];
  const DWORD n = GetTempPathW(260, buffer);
  // A failure, or a folder too long for the buffer (nothing was written): no folder at all,
  // rather than a lone delimiter that would mean the drive's root.
  if (n == 0 || n >= 260) return {};
  return IncludeTrailingPathDelimiter(std::u16string(reinterpret_cast<char16_t*>(buffer), n));
}

bool ForceDirectories(const std::u16string& Dir) {
  std::u16string path = Dir;
  // A device path takes its delimiters literally; elsewhere both slashes are one.
  if (path.compare(0, 4, u"\\\\?\\") != 0) {
    for (char16_t& c : path)
      if (c == u'/') c = u'\\';
  }
  while (path.size() > RootLength(path) && path.back() == u'\\') path.pop_back();
  const size_t root = RootLength(path);
  if (path.size() <= root) {
    if (path.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
    return !path.empty() && IsFolder(path);
  }
  if (IsFolder(path)) return true;
  size_t at = root;
  while (at < path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string::npos) end = path.size();
    if (end > at) {
      const std::u16string part = path.substr(0, end);
      if (!CreateDirectoryW(WideZ(part), nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS || !IsFolder(part)) {
          SetLastError(error);
          return false;
        }
      }
    }
    at = end + 1;
  }
  return true;
}

bool RenameFile(const std::u16string& From, const std::u16string& To, bool Replace) {
  return Replace ? MoveFileExW(WideZ(From), WideZ(To), MOVEFILE_REPLACE_EXISTING)
                 : MoveFileW(WideZ(From), WideZ(To));
}

bool FileExists(const std::u16string& FileName) {
  const DWORD attributes = GetFileAttributesW(WideZ(FileName));
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

uint32_t LastOSError() { return GetLastError(); }
