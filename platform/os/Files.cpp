#include "platform/os/Files.h"

namespace {
// Windows takes either slash in a path, and a drive colon ends a folder part as well.
#ifdef _WIN32
constexpr std::u16string_view kFolderEnds = u"\\/:";
#else
constexpr std::u16string_view kFolderEnds = u"/";
#endif
}  // namespace

std::u16string IncludeTrailingPathDelimiter(std::u16string Path) {
  if (Path.empty() || Path.back() != kPathDelimiter) Path += kPathDelimiter;
  return Path;
}

std::u16string ExtractFilePath(const std::u16string& FileName) {
  const size_t end = FileName.find_last_of(kFolderEnds);
  return end == std::u16string::npos ? std::u16string() : FileName.substr(0, end + 1);
}
