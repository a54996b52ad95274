#include "platform/os/Files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/os/Text.h"
#include "tests/os/TestFolder.h"

#ifdef _WIN32
#include "platform/os/Win.h"
#endif

namespace {

std::string U8(const std::u16string& text) { return TextToUtf8(text); }

// Paths written with slashes, turned into the system's delimiter.
std::u16string P(std::u16string path) {
  for (char16_t& c : path)
    if (c == u'/') c = kPathDelimiter;
  return path;
}

// A null value removes the variable, which is different from setting it to an empty text.
void SetEnv(const std::u16string& name, const std::u16string* value) {
#ifdef _WIN32
  SetEnvironmentVariableW(WideZ(name), value ? WideZ(*value) : nullptr);
#else
  if (value)
    setenv(U8(name).c_str(), U8(*value).c_str(), 1);
  else
    unsetenv(U8(name).c_str());
#endif
}

TEST(Files, PathParts) {
  // An empty path gains a delimiter too, so it turns into the root and does not stay relative.
  EXPECT_EQ(U8(IncludeTrailingPathDelimiter(u"")), U8(P(u"/")));
  EXPECT_EQ(U8(IncludeTrailingPathDelimiter(P(u"a/b"))), U8(P(u"a/b/")));
  EXPECT_EQ(U8(IncludeTrailingPathDelimiter(P(u"a/b/"))), U8(P(u"a/b/")));
  EXPECT_EQ(U8(ExtractFilePath(P(u"/x y/setup.exe"))), U8(P(u"/x y/")));
  EXPECT_EQ(U8(ExtractFilePath(P(u"/x/"))), U8(P(u"/x/")));
  EXPECT_EQ(U8(ExtractFilePath(u"setup.exe")), "");
#ifdef _WIN32
  // On Windows a colon or a slash also ends the folder part, and is kept in the result.
  EXPECT_EQ(U8(ExtractFilePath(u"C:setup.exe")), "C:");
  EXPECT_EQ(U8(ExtractFilePath(u"C:/x/setup.exe")), "C:/x/");
#endif
}

TEST(Files, EnvironmentVariables) {
  const std::u16string name = u"TARVELO_FILES_TEST_VAR";
  SetEnv(name, nullptr);
  EXPECT_EQ(U8(GetEnvVar(name)), "");
  const std::u16string value = u"C:\\Program Files\\Caf\u00E9 \u041A";
  SetEnv(name, &value);
  EXPECT_EQ(U8(GetEnvVar(name)), U8(value));
  // Longer than a first guess at the buffer.
  const std::u16string longValue(5000, u'x');
  SetEnv(name, &longValue);
  EXPECT_EQ(GetEnvVar(name).size(), 5000u);
  SetEnv(name, nullptr);
}

#ifdef _WIN32
// GetTempPathW takes TMP first; a folder too long for its buffer is none at all, not the
// drive's root.
TEST(Files, TempPathTooLongIsNone) {
  const std::u16string saved = GetEnvVar(u"TMP");
  const std::u16string tooLong = u"C:\\" + std::u16string(300, u'x');
  SetEnv(u"TMP", &tooLong);
  EXPECT_EQ(U8(SystemTempPath()), "");
  SetEnv(u"TMP", saved.empty() ? nullptr : &saved);
  EXPECT_NE(U8(SystemTempPath()), "");
}
#endif

TEST(Files, TempPathEndsWithDelimiter) {
  const std::u16string temp = SystemTempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), kPathDelimiter);
#ifndef _WIN32
  const std::u16string saved = GetEnvVar(u"TMPDIR");
  const std::u16string mine = u"/some/where";
  SetEnv(u"TMPDIR", &mine);
  EXPECT_EQ(U8(SystemTempPath()), "/some/where/");
  SetEnv(u"TMPDIR", nullptr);
  EXPECT_EQ(U8(SystemTempPath()), "/tmp/");
  const std::u16string empty;
  SetEnv(u"TMPDIR", &empty);
  EXPECT_EQ(U8(SystemTempPath()), "/tmp/");
  // Relative to whatever the working folder is at the time: no folder.
  const std::u16string relative = u"some/where";
  SetEnv(u"TMPDIR", &relative);
  EXPECT_EQ(U8(SystemTempPath()), "");
  SetEnv(u"TMPDIR", nullptr);
  if (!saved.empty()) SetEnv(u"TMPDIR", &saved);
#endif
}

TEST(Files, ForceDirectories) {
  TTestFolder folder;
  const std::u16string nested = folder / P(u"a/b b/c");
  EXPECT_TRUE(ForceDirectories(nested));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(nested)));
  // Success means that the folder exists afterwards, not that this call made it.
  EXPECT_TRUE(ForceDirectories(nested)) << "an existing folder";
  EXPECT_TRUE(ForceDirectories(nested + kPathDelimiter)) << "a trailing delimiter";
  EXPECT_FALSE(FileExists(nested)) << "a folder is no file";

  // A file where a folder should be, as the folder itself and as a parent.
  const std::u16string file = folder / u"file";
  WriteWholeFile(file, "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(ForceDirectories(file));
  // The error code belongs to the last failed call, so it is read before anything else touches the
  // file system.
  EXPECT_NE(LastOSError(), 0u);
  EXPECT_FALSE(ForceDirectories(file + P(u"/below")));
  EXPECT_NE(LastOSError(), 0u);
  EXPECT_FALSE(ForceDirectories(u""));
#ifdef _WIN32
  // Both delimiters, and a drive root that exists already.
  const std::u16string mixed = folder / u"m/n\\o";
  EXPECT_TRUE(ForceDirectories(mixed));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(folder / u"m\\n\\o")));
  EXPECT_TRUE(ForceDirectories(u"C:\\"));
  EXPECT_TRUE(ForceDirectories(u"C:"));
#else
  EXPECT_TRUE(ForceDirectories(u"/"));
#endif
}

TEST(Files, RenameFile) {
  TTestFolder folder;
  const std::u16string from = folder / u"from.exe.temp", to = folder / u"to.exe";
  WriteWholeFile(from, "new");
  WriteWholeFile(to, "old");
  // With false as the last argument an existing target must be refused and both files kept. POSIX
  // rename replaces a target silently, so this result can't come from a plain rename there.
  EXPECT_FALSE(RenameFile(from, to, false)) << "the target exists";
  EXPECT_NE(LastOSError(), 0u);
  EXPECT_EQ(ReadWholeFile(to), "old");
  EXPECT_EQ(ReadWholeFile(from), "new");

  EXPECT_TRUE(RenameFile(from, to, true));
  EXPECT_EQ(ReadWholeFile(to), "new");
  EXPECT_FALSE(FileExists(from));

  // Without a file at the target, the same false no longer stands in the way.
  const std::u16string fresh = folder / u"fresh.exe";
  EXPECT_TRUE(RenameFile(to, fresh, false));
  EXPECT_EQ(ReadWholeFile(fresh), "new");
  EXPECT_FALSE(FileExists(to));

  // ERROR_FILE_NOT_FOUND and ENOENT are both 2.
  EXPECT_FALSE(RenameFile(folder / u"absent", to, true));
  EXPECT_EQ(LastOSError(), 2u);
}

TEST(Files, PlainFileNames) {
  const struct {
    std::u16string name;
    bool plain;
  } cases[] = {
      {u"Tarvelo Downloader", true},
      {u"fake.exe", true},
      {u"Caf\u00e9 2.0", true},
      {u"CONSOLE", true},
      {u"COM10", true},
      {u"", false},
      {u"   ", false},
      {u".", false},
      {u"..", false},
      {u"a/b", false},
      {u"a\\b", false},
      {u"..\\..\\Windows", false},
      {u"x\"y", false},
      {u"a<b", false},
      {u"a>b", false},
      {u"C:x", false},
      {u"a|b", false},
      {u"a?b", false},
      {u"a*b", false},
      {u"tab\there", false},
      {u"del\x7f", false},
      {u"name.", false},
      {u"name ", false},
      {u"CON", false},
      {u"con", false},
      {u"nul.txt", false},
      {u"Aux", false},
      {u"PRN", false},
      {u"COM1", false},
      {u"lpt9.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << U8(c.name);
}

}  // namespace
