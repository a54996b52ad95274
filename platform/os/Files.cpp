#include "platform/os/Files.h"

#include "platform/os/Text.h"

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

bool IsPlainFileName(std::u16string_view Name) {
  if (Trim(Name).empty() || Name == u"." || Name == u"..") return false;
  for (const char16_t c : Name) {
    if (c < 32 || c == 127 ||
        std::u16string_view(u"/\\\"<>:|?*").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  // Windows drops a trailing dot or blank, so the name would not be the one asked for.
  if (Name.back() == u'.' || Name.back() == u' ') return false;
  // A device name stays a device with any extension: "nul.txt" is NUL.
  const std::u16string_view stem = Name.substr(0, Name.find(u'.'));
  const std::u16string upper = AsciiUpperCase(TrimRight(stem));
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return false;
  if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) &&
      upper[3] >= u'1' && upper[3] <= u'9') {
    return false;
  }
  return true;
}
