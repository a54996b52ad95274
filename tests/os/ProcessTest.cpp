#include "platform/os/Process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/os/Text.h"
#include "tests/os/TestFolder.h"

#ifdef _WIN32
#include "platform/os/Win.h"
#else
#include <unistd.h>
#endif

namespace {

std::string U8(const std::u16string& text) { return TextToUtf8(text); }

// process-child, built beside the test program.
#ifdef _WIN32
constexpr char16_t kExe[] = u".exe";
// The child records its raw command line before the words.
constexpr size_t kRawLines = 1;
#else
constexpr char16_t kExe[] = u"";
constexpr size_t kRawLines = 0;
#endif

std::u16string ChildProgram() {
#ifdef _WIN32
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::u16string self(reinterpret_cast<const char16_t*>(path), n);
  return ExtractFilePath(self) + u"process-child" + kExe;
#else
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return ExtractFilePath(Utf8ToText(std::string(path, n > 0 ? n : 0))) + u"process-child" + kExe;
#endif
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// Runs the child and waits for it; the record's lines, with the raw command line first.
struct TRun {
  bool started = false;
  uint32_t error = 0, exitCode = 0;
  std::vector<std::string> lines;
};

TRun RunChild(const std::u16string& program, const std::u16string& record,
              const std::u16string& rest, const std::u16string& exitCode = u"0") {
  TRun run;
  std::unique_ptr<TProcess> process = TProcess::Create(
      Quoted(program) + u" " + Quoted(record) + u" " + exitCode + u" 0" + rest, run.error);
  run.started = process != nullptr;
  if (!process) return run;
  EXPECT_EQ(process->Wait(20000), TWaitResult::Ended);
  EXPECT_TRUE(process->ExitCode(run.exitCode));
  run.lines = Lines(ReadWholeFile(record));
  return run;
}

TEST(Process, ExitCodeAndArguments) {
  TTestFolder folder;
  const TRun run = RunChild(ChildProgram(), folder / u"record", u" one", u"7");
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.error, 0u);
  EXPECT_EQ(run.exitCode, 7u);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "one");
}

#ifdef _WIN32
// The installer holds the setup open for reading from its digest to its start: the program
// still starts, while nobody can write, rename or delete the file.
TEST(Process, StartsAFileHeldForReading) {
  TTestFolder folder;
  const std::u16string program = folder / u"held child.exe";
  ASSERT_TRUE(CopyFileW(WideZ(ChildProgram()), WideZ(program), TRUE));
  TFileStream held(program, TFileMode::OpenRead);
  EXPECT_THROW(TFileStream(program, TFileMode::Create), EFCreateError);
  EXPECT_FALSE(RenameFile(program, folder / u"moved.exe", false));
  EXPECT_FALSE(DeleteFileW(WideZ(program)));
  WriteWholeFile(folder / u"other.exe", "planted");
  EXPECT_FALSE(RenameFile(folder / u"other.exe", program, true));
  const TRun run = RunChild(program, folder / u"record", u" held", u"4");
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 4u);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "held");
}
#endif

// The switches a silent setup gets, from a program whose path has blanks: on Windows the
// command line arrives exactly as given, and on both systems the words are those that the
// Windows rules make of it.
TEST(Process, CommandLineArrivesExactly) {
  TTestFolder folder;
  const std::u16string dir = folder / u"with space";
  ASSERT_TRUE(ForceDirectories(dir));
  const std::u16string program = dir + kPathDelimiter + u"process child" + kExe;
  std::filesystem::copy_file(std::filesystem::path(ChildProgram()), std::filesystem::path(program));
  const std::u16string record = folder / u"record of run";
  const std::u16string switches =
      u" /VERYSILENT /NOPAGE /DIR=\"C:\\Program Files\\Tarvelo Downloader\" /LOG=\"C:\\x "
      u"y\\install.log\"";
  const TRun run = RunChild(program, record, switches);
  ASSERT_TRUE(run.started) << run.error;
  std::vector<std::string> expected = {U8(record),
                                       "0",
                                       "0",
                                       "/VERYSILENT",
                                       "/NOPAGE",
                                       "/DIR=C:\\Program Files\\Tarvelo Downloader",
                                       "/LOG=C:\\x y\\install.log"};
#ifdef _WIN32
  expected.insert(expected.begin(),
                  U8(Quoted(program) + u" " + Quoted(record) + u" 0 0" + switches));
#endif
  EXPECT_EQ(run.lines, expected);
}

TEST(Process, SplittingRules) {
  struct Case {
    std::u16string words;
    std::vector<std::string> expected;
  } cases[] = {
      {u"  a\tb   c ", {"a", "b", "c"}},
      {u" \"\"", {""}},
      {u" a\"b c\"d e", {"ab cd", "e"}},
      // Backslashes count only before a quote: 2n give n, 2n+1 give n and a quote.
      {u" a\\b\\\\c", {"a\\b\\\\c"}},
      {u" a\\\\\"b c\"", {"a\\b c"}},
      {u" a\\\\\\\"b c", {"a\\\"b", "c"}},
      {u" \"C:\\x y\\\\\"", {"C:\\x y\\"}},
      // Three quotes in a row give one.
      {u" \"a\"\"\"b\"", {"a\"b"}},
  };
  TTestFolder folder;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.words));
    const std::u16string record = folder / (u"record" + IntToText(index++));
    const TRun run = RunChild(ChildProgram(), record, c.words);
    ASSERT_TRUE(run.started) << run.error;
    std::vector<std::string> words(run.lines.end() - std::min(run.lines.size(), c.expected.size()),
                                   run.lines.end());
    EXPECT_EQ(words, c.expected);
    // The record, exit code and pause come before them.
    EXPECT_EQ(run.lines.size() - c.expected.size(), kRawLines + 3);
  }
}

TEST(Process, RunningThenEnded) {
  TTestFolder folder;
  uint32_t error = 0;
  std::unique_ptr<TProcess> process = TProcess::Create(
      Quoted(ChildProgram()) + u" " + Quoted(folder / u"record") + u" 3 1500", error);
  ASSERT_NE(process, nullptr) << error;
  EXPECT_EQ(process->Wait(100), TWaitResult::Running);
  uint32_t code = 0;
  EXPECT_FALSE(process->ExitCode(code)) << "no exit code while it runs";
  EXPECT_EQ(process->Wait(20000), TWaitResult::Ended);
  ASSERT_TRUE(process->ExitCode(code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(process->Wait(0), TWaitResult::Ended) << "and stays ended";
}

TEST(Process, MissingProgram) {
  TTestFolder folder;
  uint32_t error = 0;
  // ERROR_FILE_NOT_FOUND and ENOENT are both 2.
  EXPECT_EQ(TProcess::Create(Quoted(folder / u"no such setup.exe") + u" /VERYSILENT", error),
            nullptr);
  EXPECT_EQ(error, 2u);
}

}  // namespace
