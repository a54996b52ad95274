// The fake setup as the installer runs it, and the fake product it installs. The test owns a
// Wine prefix of its own: the uninstall entries it makes are seen by no other test.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "platform/os/Guid.h"
#include "platform/os/Process.h"
#include "platform/os/Registry.h"
#include "platform/os/Text.h"
#include "platform/os/Win.h"
#include "tests/os/TestFolder.h"

namespace {

// Paths and command lines here are UTF-16. Comparisons and failure messages use UTF-8, the form in
// which the record files are read back.
std::string U8(const std::u16string& text) { return TextToUtf8(text); }
// Adds the quotes and escapes nothing. Text that ends in a backslash would turn the closing quote
// into a literal one, so folders are passed without their trailing backslash.
std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

const std::u16string kUninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The fake setup and the fake product are looked for beside the test's own executable. The result
// keeps its trailing backslash, so callers append a file name directly.
std::u16string BinFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return ExtractFilePath(std::u16string(reinterpret_cast<const char16_t*>(path), n));
}

// Takes files with either kind of line end: "a\r\nb\r\n" gives "a" and "b", with no empty line
// after the last break. Empty content gives an empty vector.
std::vector<std::string> Lines(const std::u16string& fileName) {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(fileName));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// An environment variable set for one scope, as the children inherit it.
class TEnv {
 public:
  // No value means the variable is deleted, which differs from setting it to an empty text. FName
  // is already filled when the body runs; the moved-from parameter must not be used there.
  TEnv(std::u16string name, const std::optional<std::u16string>& value) : FName(std::move(name)) {
    SetEnvironmentVariableW(WideZ(FName), value ? WideZ(*value) : nullptr);
  }
  // Deletes the variable and does not bring back an earlier value. After an inner scope that used
  // the same name, the variable is unset in the outer one too.
  ~TEnv() { SetEnvironmentVariableW(WideZ(FName), nullptr); }

 private:
  std::u16string FName;
};

// The defaults describe a process that did not start. An exit code of 0 means success only when
// wait is Ended, so check wait first.
struct TResult {
  TWaitResult wait = TWaitResult::Failed;
  uint32_t exitCode = 0;
};

TResult RunToEnd(const std::u16string& commandLine) {
  uint32_t error = 0;
  std::unique_ptr<TProcess> process = TProcess::Create(commandLine, error);
  // EXPECT and not ASSERT, because the fatal form works only in functions that return void. The
  // null case therefore needs its own return below.
  EXPECT_NE(process, nullptr) << "error " << error << " for " << U8(commandLine);
  TResult result;
  if (!process) return result;
  result.wait = process->Wait(30000);
  process->ExitCode(result.exitCode);
  return result;
}

// The entry is in the 32-bit registry view, which the flag selects on 64-bit Windows. The registry
// does not go away with the test folder, and an entry left behind would break the later check that
// nothing was registered.
void DeleteUninstallKey(const std::u16string& product) {
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, WideZ(kUninstall + product + u"_is1"), KEY_WOW64_32KEY, 0);
}

class FakeSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The downloaded setup under the name and in the kind of folder it runs from.
    FSetupFolder = FFolder / u"Temp Folder\\";
    ASSERT_TRUE(ForceDirectories(FSetupFolder));
    FSetup = FSetupFolder + u"TarveloDownloaderSetup.exe";
    ASSERT_TRUE(CopyFileW(WideZ(BinFolder() + u"tarvelo-fake-setup.exe"), WideZ(FSetup), FALSE));
  }
  // The command line as the installer composes it.
  std::u16string InstallerCommandLine(const std::u16string& dir, const std::u16string& log) {
    return Quoted(FSetup) + u" /VERYSILENT /NOPAGE /DIR=" + Quoted(dir) + u" /LOG=" + Quoted(log);
  }

  // Must stay before FRecord, whose initializer builds a path from it. Members are destroyed in
  // reverse order, so the variable is gone before the folder object is.
  TTestFolder FFolder;
  std::u16string FSetupFolder, FSetup;
  TEnv FRecord{u"TARVELO_FAKE_SETUP_RECORD", FFolder / u"setup-record.txt"};
};

TEST_F(FakeSetup, InstallsRegistersAndLogs) {
  const std::u16string dir = FFolder / u"Program Files\\Tarvelo Downloader";
  const std::u16string logFolder = FFolder / u"Tarvelo Downloader\\";
  ASSERT_TRUE(ForceDirectories(logFolder));
  const std::u16string log = logFolder + u"install.log";
  const std::u16string commandLine = InstallerCommandLine(dir, log);

  const TResult result = RunToEnd(commandLine);
  ASSERT_EQ(result.wait, TWaitResult::Ended);
  EXPECT_EQ(result.exitCode, 0u);

  // The record holds the raw command line, quotes included, and comparing whole vectors also
  // proves that it was written just once.
  EXPECT_EQ(Lines(FFolder / u"setup-record.txt"), std::vector<std::string>{U8(commandLine)});
  const std::string logText = ReadWholeFile(log);
  EXPECT_NE(logText.find(U8(u"Install folder: " + dir)), std::string::npos) << logText;
  EXPECT_NE(logText.find("Exit code 0"), std::string::npos) << logText;

  // The product, byte for byte, under its default name.
  const std::u16string exe = dir + u"\\Tarvelodownloader.exe";
  ASSERT_TRUE(FileExists(exe));
  EXPECT_EQ(ReadWholeFile(exe), ReadWholeFile(BinFolder() + u"tarvelo-fake-product.exe"));

  std::u16string value;
  ASSERT_TRUE(
      ReadLocalMachineString(kUninstall + u"Tarvelo Downloader_is1", u"InstallLocation", value));
  // The registered location ends in a backslash although the /DIR value had none.
  EXPECT_EQ(U8(value), U8(dir + u"\\"));
  ASSERT_TRUE(
      ReadLocalMachineString(kUninstall + u"Tarvelo Downloader_is1", u"DisplayName", value));
  EXPECT_EQ(U8(value), "Tarvelo Downloader");
  DeleteUninstallKey(u"Tarvelo Downloader");

  // The installed product, started as the window starts it, records its start.
  const std::u16string productRecord = FFolder / u"product-record.txt";
  TEnv record(u"TARVELO_FAKE_PRODUCT_RECORD", productRecord);
  const std::u16string productLine = Quoted(exe) + u" --from \"the installer\"";
  const TResult started = RunToEnd(productLine);
  ASSERT_EQ(started.wait, TWaitResult::Ended);
  EXPECT_EQ(started.exitCode, 0u);
  // The product is expected to report the test's own current directory, which a child inherits,
  // and not the folder it was installed to.
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  EXPECT_EQ(Lines(productRecord),
            std::vector<std::string>{U8(u"started exe=" + exe + u" cwd=" +
                                        std::u16string(reinterpret_cast<char16_t*>(cwd), n) +
                                        u" args=" + productLine)});
}

// The knobs: a pause, an exit code, and the names of the product and its file. Each run adds
// its line to the record.
TEST_F(FakeSetup, WaitsAndEndsAsTold) {
  TEnv wait(u"TARVELO_FAKE_SETUP_WAIT_MS", u"1500");
  TEnv exit(u"TARVELO_FAKE_SETUP_EXIT", u"5");
  TEnv product(u"TARVELO_FAKE_SETUP_PRODUCT", u"Other Product");
  TEnv name(u"TARVELO_FAKE_PRODUCT_NAME", u"Other.exe");
  const std::u16string dir = FFolder / u"deep\\new folder\\Other";
  const std::u16string commandLine = InstallerCommandLine(dir, FFolder / u"install.log");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    uint32_t error = 0;
    std::unique_ptr<TProcess> process = TProcess::Create(commandLine, error);
    ASSERT_NE(process, nullptr) << error;
    // The pause is 1500 ms, so after 300 ms the setup must still be running with nothing installed
    // yet.
    EXPECT_EQ(process->Wait(300), TWaitResult::Running);
    EXPECT_FALSE(FileExists(dir + u"\\Other.exe")) << "installed before the pause ended";
    ASSERT_EQ(process->Wait(30000), TWaitResult::Ended);
    uint32_t code = 0;
    ASSERT_TRUE(process->ExitCode(code));
    // The nonzero code does not mean that nothing was done: the file and the uninstall entry are
    // expected all the same.
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(FileExists(dir + u"\\Other.exe"));
    EXPECT_FALSE(FileExists(dir + u"\\Tarvelodownloader.exe"));
    std::u16string value;
    ASSERT_TRUE(
        ReadLocalMachineString(kUninstall + u"Other Product_is1", u"InstallLocation", value));
    EXPECT_EQ(U8(value), U8(dir + u"\\"));
    DeleteUninstallKey(u"Other Product");
    // Parentheses matter here: they make a vector of run equal lines, one after the first run and
    // two after the second.
    EXPECT_EQ(Lines(FFolder / u"setup-record.txt"), std::vector<std::string>(run, U8(commandLine)));
    if (run == 1) {
      // Without this the second run would find the file already there, and the check made during
      // its pause would fail.
      ASSERT_TRUE(DeleteFileW(WideZ(dir + u"\\Other.exe")));
    }
  }
}

TEST_F(FakeSetup, WithoutSilenceOrFolderShowsPages) {
  const std::u16string dir = FFolder / u"Never";
  // The first line lacks /VERYSILENT, the second lacks /DIR, and the third has a /DIR with an
  // empty value.
  const std::u16string cases[] = {
      Quoted(FSetup) + u" /NOPAGE /DIR=" + Quoted(dir),
      Quoted(FSetup) + u" /VERYSILENT /NOPAGE",
      Quoted(FSetup) + u" /VERYSILENT /DIR=",
  };
  for (const auto& commandLine : cases) {
    SCOPED_TRACE(U8(commandLine));
    const TResult result = RunToEnd(commandLine);
    ASSERT_EQ(result.wait, TWaitResult::Ended);
    EXPECT_EQ(result.exitCode, 2u);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir)));
  std::u16string value;
  EXPECT_FALSE(
      ReadLocalMachineString(kUninstall + u"Tarvelo Downloader_is1", u"InstallLocation", value));
  // Every run is recorded all the same.
  EXPECT_EQ(Lines(FFolder / u"setup-record.txt").size(), 3u);
}

// The arguments are recorded as the C runtime's rules split them, so that a test sees what a
// real setup would take: a backslash before a closing quote escapes it and joins two words.
TEST_F(FakeSetup, RecordsItsArgumentsAsTheCRuntimeSplitsThem) {
  const std::u16string file = FFolder / u"setup-args.txt";
  TEnv args(u"TARVELO_FAKE_SETUP_ARGS", file);
  // In the second case the \" is a literal quote and the quoting goes on, so the space and /LOG=
  // join the same argument. In the third, two backslashes before a quote give one backslash and
  // the quote still opens: a\\"b c" becomes a\b c. Spaces in a row, or a tab, separate once.
  const struct {
    std::u16string arguments;
    std::vector<std::string> split;
  } cases[] = {
      {u"/NOPAGE /DIR=\"C:\\x y\" /LOG=\"C:\\l.log\"",
       {"/NOPAGE", "/DIR=C:\\x y", "/LOG=C:\\l.log"}},
      {u"/NOPAGE /DIR=\"C:\\x y\\\" /LOG=\"C:\\l.log\"",
       {"/NOPAGE", "/DIR=C:\\x y\" /LOG=C:\\l.log"}},
      {u"/NOPAGE  a\\\\\"b c\"\td", {"/NOPAGE", "a\\b c", "d"}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.arguments));
    const TResult result = RunToEnd(Quoted(FSetup) + u" " + c.arguments);
    ASSERT_EQ(result.wait, TWaitResult::Ended);
    EXPECT_EQ(result.exitCode, 2u);
    // The file must hold the arguments of the latest run alone, without the program's path, unlike
    // the command line record, which grows with each run.
    EXPECT_EQ(Lines(file), c.split);
  }
}

// Without the variables the records go to %TEMP%.
TEST_F(FakeSetup, RecordsInTempByDefault) {
  const std::u16string temp = IncludeTrailingPathDelimiter(GetEnvVar(u"TEMP"));
  // A lone backslash is what an empty TEMP would become, and the records would then be sought in
  // the root of the drive.
  ASSERT_NE(temp, u"\\");
  const std::u16string setupRecord = temp + u"fake-setup-record.txt";
  const std::u16string productRecord = temp + u"fake-product-record.txt";
  // The records are appended to, so lines from an earlier run would spoil the exact comparisons
  // below. A file that does not exist is no error here.
  DeleteFileW(WideZ(setupRecord));
  DeleteFileW(WideZ(productRecord));
  // The fixture has set this variable for each test, so it has to be removed to reach the default.
  // The fixture sets none for the product's record.
  TEnv unset(u"TARVELO_FAKE_SETUP_RECORD", std::nullopt);
  const std::u16string commandLine = Quoted(FSetup) + u" /NOPAGE";
  EXPECT_EQ(RunToEnd(commandLine).exitCode, 2u);
  EXPECT_EQ(Lines(setupRecord), std::vector<std::string>{U8(commandLine)});

  const std::u16string product = BinFolder() + u"tarvelo-fake-product.exe";
  EXPECT_EQ(RunToEnd(Quoted(product)).exitCode, 0u);
  const std::vector<std::string> lines = Lines(productRecord);
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the folder and arguments open.
  EXPECT_EQ(lines[0].rfind(U8(u"started exe=" + product + u" cwd="), 0), 0u) << lines[0];
  DeleteFileW(WideZ(setupRecord));
  DeleteFileW(WideZ(productRecord));
}

}  // namespace
