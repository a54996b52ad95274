#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/Files.h"
#include "platform/os/Text.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::u16string GetEnvVar(const std::u16string& Name) {
  const char* value = getenv(TextToUtf8(Name).c_str());
  return value ? Utf8ToText(value) : std::u16string();
}

std::u16string SystemTempPath() {
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) return u"/tmp/";
  // A relative folder would depend on the working folder of the moment: none to be had.
  if (*dir != '/') return {};
  return IncludeTrailingPathDelimiter(Utf8ToText(dir));
}

bool ForceDirectories(const std::u16string& Dir) {
  std::string path = TextToUtf8(Dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (IsFolder(path)) return true;
  // Skips the root slash, so "/a/b" makes "/a" and then "/a/b".
  size_t at = path[0] == '/' ? 1 : 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // Doubled slashes give an empty part, which is skipped.
    if (end > at) {
      const std::string part = path.substr(0, end);
      if (mkdir(part.c_str(), 0777) != 0) {
        const int error = errno;
        // An existing folder is no failure: parents are often there already, and another process
        // may create one meanwhile.
        if (error != EEXIST || !IsFolder(part)) {
          // Set again because the stat in IsFolder may have changed errno; something other than a
          // folder in the way becomes ENOTDIR.
          errno = error == EEXIST ? ENOTDIR : error;
          return false;
        }
      }
    }
    at = end + 1;
  }
  return true;
}

bool RenameFile(const std::u16string& From, const std::u16string& To, bool Replace) {
  const std::string from = TextToUtf8(From), to = TextToUtf8(To);
  if (Replace) return rename(from.c_str(), to.c_str()) == 0;
  // The kernel tests for the target and renames in one step, so no file can appear in between and
  // be overwritten.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a new link fails on an existing name, as MoveFileW does.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  return unlink(from.c_str()) == 0;
}

bool FileExists(const std::u16string& FileName) {
  struct stat st;
  // Whatever is not a folder counts, devices included. stat follows links, so a link to a missing
  // target does not exist here.
  return stat(TextToUtf8(FileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

uint32_t LastOSError() { return static_cast<uint32_t>(errno); }
