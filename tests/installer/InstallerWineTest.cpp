// The install flow as the program runs it under Wine: the configuration and the setup from a
// real nginx over HTTPS (the run's test CA trusted in this test's own prefix), the real INI
// and registry readers, and the fake setup run, installing the fake product; what runs when
// someone else's program lies in the way, and the arguments the setup receives.
#include <gtest/gtest.h>

#include <windows.h>

#include <TarveloSettings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/GaTracker.h"
#include "analytics/UploadThread.h"
#include "collector/Collector.h"
#include "installer/uProductInstaller.h"
#include "platform/os/Files.h"
#include "platform/os/Guid.h"
#include "platform/os/MainThread.h"
#include "platform/os/Process.h"
#include "platform/os/Registry.h"
#include "platform/os/Sha256.h"
#include "platform/os/Text.h"
#include "platform/os/Win.h"
#include "tests/os/TestFolder.h"
#include "tests/support/DebugLines.h"
#include "tests/support/ScriptServer.h"
#include "tests/support/TestTrust.h"

namespace {

constexpr DWORD kWaitMs = 60000;

std::string U8(const std::u16string& text) { return TextToUtf8(text); }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::u16string BinFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return ExtractFilePath(std::u16string(reinterpret_cast<const char16_t*>(path), n));
}

std::u16string HttpsUrl(const std::string& path) {
  return u"https://localhost:" + AsciiToText(Env("TARVELO_NGINX_TLS_PORT")) + AsciiToText(path);
}

// A file in nginx's document root.
void Serve(const std::string& name, const std::string& bytes) {
  std::ofstream(TestFilePath(Env("TARVELO_NGINX_ROOT") + "/" + name), std::ios::binary) << bytes;
}

// How often nginx answered a GET of path (with that status, when given).
int Answers(const std::string& path, const std::string& status = "") {
  std::ifstream in(TestFilePath(Env("TARVELO_NGINX_ACCESS_LOG")), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string needle = "GET \"" + path + "\" " + status;
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> Lines(const std::u16string& fileName) {
  std::vector<std::string> lines;
  if (!FileExists(fileName)) return lines;
  std::istringstream in(ReadWholeFile(fileName));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Param(const TCollectedHit& hit, const std::string& name) {
  for (const auto& [n, v] : hit.Params) {
    if (n == name) return v;
  }
  return "<none>";
}

bool DispatchUntil(const std::function<bool()>& done, DWORD limitMs = kWaitMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > limitMs) return false;
    DispatchMainThread(20);
  }
  return true;
}

// An environment variable set for one scope, as the setup inherits it; the old value back after.
class TEnv {
 public:
  TEnv(std::u16string name, const std::u16string& value) : FName(std::move(name)) {
    FOld = GetEnvVar(FName);
    FHad = !FOld.empty();
    SetEnvironmentVariableW(WideZ(FName), WideZ(value));
  }
  ~TEnv() { SetEnvironmentVariableW(WideZ(FName), FHad ? WideZ(FOld) : nullptr); }

 private:
  std::u16string FName, FOld;
  bool FHad = false;
};

std::u16string UniqueName(const std::u16string& stem) {
  TGuid guid;
  CreateGuid(guid);
  return stem + u" " + GuidToString(guid).substr(1, 8);
}

class TEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    InitMainThread();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    GATracker()->Start(u"UA-123456-7", u"80001", u"Tarvelo Downloader", u"1.0.0.1");
    FTrust = std::make_unique<TTestTrust>();
  }
  void TearDown() override {
    FTrust.reset();
    FCollector.reset();
  }
  std::unique_ptr<TCollector> FCollector;
  std::unique_ptr<TTestTrust> FTrust;
};
TEnvironment* const gEnv =
    static_cast<TEnvironment*>(::testing::AddGlobalTestEnvironment(new TEnvironment));

struct TEvent {
  std::string Action, Label;
};

class InstallerWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TARVELO_NGINX_TLS_PORT").empty()) GTEST_SKIP() << "run under with-nginx";
    ASSERT_EQ(gEnv->FTrust->Failure(), "");
    FHitsBefore = gEnv->FCollector->Hits().size();
    FSetupBytes = ReadWholeFile(BinFolder() + u"tarvelo-fake-setup.exe");
    Serve("setup.exe", FSetupBytes);
  }

  // The uninstall entry that the fake setup made for this test's product goes with the test.
  void TearDown() override {
    if (FProduct.empty()) return;
    RegDeleteKeyExW(
        HKEY_LOCAL_MACHINE,
        WideZ(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + FProduct + u"_is1"),
        KEY_WOW64_32KEY, 0);
  }

  // A product name of this test alone, which the fake setup registers.
  std::u16string NewProduct(const std::u16string& stem) {
    FProduct = UniqueName(stem);
    FProductVar.emplace(u"TARVELO_FAKE_SETUP_PRODUCT", FProduct);
    return FProduct;
  }

  // The temporary folder of the run: TMP and TEMP, as the system and the setup read them.
  void UseTempFolder(const std::u16string& name) {
    FTemp = FFolder / name + u"\\";
    ASSERT_TRUE(ForceDirectories(FTemp));
    FTmpVar.emplace(u"TMP", FTemp);
    FTempVar.emplace(u"TEMP", FTemp);
    ASSERT_EQ(U8(GetTempDirectory()), U8(FTemp));
  }

  // Serves a configuration and makes an installer that fetches it, reporting into FReports.
  TproductInstaller& Installer(const std::string& iniName, const std::string& ini,
                               uint32_t stepMs = 100, uint32_t stepCount = 100) {
    if (FTemp.empty()) UseTempFolder(u"Temp");
    if (!ini.empty()) Serve(iniName, ini);
    FReports.clear();
    FInstaller = std::make_unique<TproductInstaller>(HttpsUrl("/" + iniName));
    FInstaller->InstallStepMs = stepMs;
    FInstaller->InstallStepCount = stepCount;
    FInstaller->OnProgress = [this](TObject*) {
      FReports.push_back(FInstaller->Progress());
      if (FOnReport) FOnReport();
      if (FInstaller->Progress() == 80 && !FInstaller->InstallThread() && FOnHandOver) {
        FOnHandOver();
      }
    };
    FFailed.clear();
    FInstaller->OnFailed = [this](TObject*) { FFailed.push_back(FInstaller->FailedStep()); };
    return *FInstaller;
  }

  std::string Config(const std::u16string& product, const std::string& extra = "") {
    return "[system]\r\nAPPInstallURL=" + U8(HttpsUrl("/setup.exe")) +
           "\r\nProductName=" + U8(product) + "\r\nAPPEXE=product.exe\r\n" + extra;
  }

  // Downloads and installs, until the install thread has ended or the download failed.
  void Run(TproductInstaller& installer) {
    TDebugLines said;
    installer.StartDownload();
    if (!DispatchUntil([&] {
          if (installer.InstallThread()) return installer.InstallThread()->Finished();
          return HasEvent("DownloadFail") || HasEvent("InstallFail");
        })) {
      std::string lines;
      for (const std::u16string& line : said.Lines()) lines += U8(line) + "\n";
      ADD_FAILURE() << "the flow did not end; the debugger lines:\n" << lines;
    }
  }

  std::vector<TEvent> Events() {
    std::vector<TEvent> events;
    const std::vector<TCollectedHit> hits = gEnv->FCollector->Hits();
    for (size_t i = FHitsBefore; i < hits.size(); ++i) {
      if (Param(hits[i], "ec") == "MainFeature1") {
        events.push_back({Param(hits[i], "ea"), Param(hits[i], "el")});
      }
    }
    return events;
  }
  bool HasEvent(const std::string& action) {
    for (const TEvent& e : Events()) {
      if (e.Action == action) return true;
    }
    return false;
  }
  // The label of the event once it has arrived.
  std::string Label(const std::string& action) {
    std::string label = "<never came>";
    DispatchUntil(
        [&] {
          for (const TEvent& e : Events()) {
            if (e.Action == action) label = e.Label;
          }
          return label != "<never came>";
        },
        30000);
    return label;
  }

  std::u16string SetupPath() const { return FTemp + u"TarveloDownloaderSetup.exe"; }
  // The arguments of the setup's last run, as the C runtime split them.
  std::vector<std::string> SetupArgs() const { return Lines(FFolder / u"setup-args.txt"); }
  std::vector<std::string> ExpectedArgs(const std::u16string& dir, const std::u16string& product) {
    return {"/VERYSILENT", "/NOPAGE", "/DIR=" + U8(dir),
            "/LOG=" + U8(FTemp + product + u"\\install.log")};
  }
  std::u16string ProductRecord() const { return FFolder / u"product-record.txt"; }

  TTestFolder FFolder;
  std::u16string FTemp;
  std::optional<TEnv> FTmpVar, FTempVar, FProductVar;
  std::u16string FProduct;
  TEnv FRecord{u"TARVELO_FAKE_SETUP_RECORD", FFolder / u"setup-record.txt"};
  TEnv FArgs{u"TARVELO_FAKE_SETUP_ARGS", FFolder / u"setup-args.txt"};
  TEnv FExeName{u"TARVELO_FAKE_PRODUCT_NAME", u"product.exe"};
  TEnv FProductRecord{u"TARVELO_FAKE_PRODUCT_RECORD", FFolder / u"product-record.txt"};
  size_t FHitsBefore = 0;
  std::string FSetupBytes;
  std::unique_ptr<TproductInstaller> FInstaller;
  std::vector<int32_t> FReports;
  // The failed step at each OnFailed.
  std::vector<TproductInstaller::TFailedStep> FFailed;
  std::function<void()> FOnHandOver;
  std::function<void()> FOnReport;
};

TEST_F(InstallerWine, ConfigurationFoundMissingAndSlow) {
  const std::u16string product = UniqueName(u"Found");
  TproductInstaller& found =
      Installer("found.ini", "[System]\r\n ProductName = \"" + U8(product) +
                                 "\"\r\nAPPEXE=\r\nAPPInstallURL=https://x.test/s.exe\r\n");
  ASSERT_TRUE(found.LoadConfig());
  EXPECT_EQ(U8(found.GetProductName()), U8(product));
  EXPECT_EQ(U8(found.GetInstallURL()), "https://x.test/s.exe");
  EXPECT_EQ(U8(found.GetProductExePath()), "\\");

  TproductInstaller& missing = Installer("no-such.ini", "");
  EXPECT_FALSE(missing.LoadConfig());
  EXPECT_EQ(U8(missing.GetProductName()), "Tarvelo Downloader");
  EXPECT_EQ(missing.GetInstallURL(), kTarveloSetupURL);
  EXPECT_EQ(U8(missing.GetProductExePath()), "\\Tarvelodownloader.exe");

  // A server that takes the request and never answers: the shortened idle time ends it.
  TScriptServer slow(TScript().ReadUntil("\r\n\r\n").Pause(6000));
  TproductInstaller installer(u"http://127.0.0.1:" + slow.PortText() + u"/slow.ini");
  installer.ConfigIdleTimeoutMs = 1500;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(installer.LoadConfig());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(U8(installer.GetProductName()), "Tarvelo Downloader");
  EXPECT_GT(slow.Received().size(), 0u);
}

// Five ranges into a GUID file, byte for byte what nginx serves, then the fake setup run with
// the exact command line; the product lands in the program folder.
TEST_F(InstallerWine, DownloadAndInstallIntoTheProgramFolder) {
  const std::u16string product = NewProduct(u"Fresh");
  TEnv programs(u"PROGRAMFILES", FFolder / u"Programs");
  TproductInstaller& installer = Installer("fresh.ini", Config(product));
  ASSERT_TRUE(installer.LoadConfig());
  Run(installer);
  ASSERT_NE(installer.InstallThread(), nullptr);
  EXPECT_EQ(FReports.front(), 0);
  EXPECT_EQ(FReports.back(), 100);
  EXPECT_EQ(std::count(FReports.begin(), FReports.end(), 80) >= 1, true);
  for (size_t i = 1; i < FReports.size(); ++i) EXPECT_GE(FReports[i], FReports[i - 1]);
  EXPECT_GE(Answers("/setup.exe", "206 "), 5);
  EXPECT_TRUE(ReadWholeFile(SetupPath()) == FSetupBytes);
  EXPECT_FALSE(FileExists(installer.SetupFile()));
  EXPECT_FALSE(FileExists(installer.SetupFile() + u".temp"));

  const std::u16string dir = FFolder / u"Programs\\" + product;
  const std::u16string log = FTemp + product + u"\\install.log";
  EXPECT_EQ(U8(installer.InstallDir()), U8(dir));
  // Appended piece by piece: GCC 12 warns of a false overlap in a sum of these.
  std::u16string expected = u"\"";
  for (const std::u16string& piece :
       {SetupPath(), std::u16string(u"\" /VERYSILENT /NOPAGE /DIR=\""), dir,
        std::u16string(u"\" /LOG=\""), log, std::u16string(u"\"")}) {
    expected += piece;
  }
  EXPECT_EQ(Lines(FFolder / u"setup-record.txt"), std::vector<std::string>{U8(expected)});
  EXPECT_EQ(SetupArgs(), ExpectedArgs(dir, product));
  EXPECT_TRUE(FileExists(log));
  EXPECT_EQ(U8(installer.GetProductExePath()), U8(dir + u"\\product.exe"));
  EXPECT_TRUE(FileExists(installer.GetProductExePath()));
  EXPECT_EQ(Label("DownloadSucces").find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(Label("InstallSucces"), "<none>");
  EXPECT_NE(Label("InstallComplateCostTime"), "<never came>");
}

// The second run finds the first one's uninstall entry and installs over it, wherever the
// program folder now is; a leftover setup of the first run is replaced; the temporary folder
// has blanks in its path.
TEST_F(InstallerWine, SecondRunFollowsTheRegisteredFolder) {
  UseTempFolder(u"temp with spaces");
  const std::u16string product = NewProduct(u"Twice");
  const std::u16string first = FFolder / u"First Programs\\" + product;
  {
    TEnv programs(u"PROGRAMFILES", FFolder / u"First Programs");
    TproductInstaller& installer = Installer("twice.ini", Config(product));
    ASSERT_TRUE(installer.LoadConfig());
    EXPECT_EQ(installer.ReadInstallLocation(), u"");
    Run(installer);
    EXPECT_EQ(U8(installer.InstallDir()), U8(first));
  }
  WriteWholeFile(SetupPath(), "left by an earlier run");
  TEnv programs(u"PROGRAMFILES", FFolder / u"Second Programs");
  TproductInstaller& installer = Installer("twice.ini", Config(product));
  ASSERT_TRUE(installer.LoadConfig());
  EXPECT_EQ(U8(installer.ReadInstallLocation()), U8(first + u"\\"));
  Run(installer);
  // The registered folder's trailing backslash is dropped: before the closing quote it would
  // escape it, and the setup would read /DIR= and /LOG= as one argument.
  EXPECT_EQ(U8(installer.InstallDir()), U8(first));
  EXPECT_EQ(FReports.back(), 100);
  EXPECT_TRUE(ReadWholeFile(SetupPath()) == FSetupBytes);
  EXPECT_EQ(Lines(FFolder / u"setup-record.txt").size(), 2u);
  EXPECT_EQ(SetupArgs(), ExpectedArgs(first, product));
  EXPECT_EQ(U8(installer.GetProductExePath()), U8(first + u"\\product.exe"));
}

TEST_F(InstallerWine, DigestPinned) {
  const std::u16string product = NewProduct(u"Pinned");
  // The right digest over plain http is taken; a wrong one over https is not.
  const std::string right = U8(Sha256Hex(FSetupBytes));
  const std::u16string plain =
      u"http://localhost:" + AsciiToText(Env("TARVELO_NGINX_PORT")) + u"/setup.exe";
  TproductInstaller& good = Installer("pinned.ini", "[system]\r\nAPPInstallURL=" + U8(plain) +
                                                        "\r\nProductName=" + U8(product) +
                                                        "\r\nAPPSHA256=" + right + "\r\n");
  ASSERT_TRUE(good.LoadConfig());
  Run(good);
  EXPECT_EQ(good.Downloader()->Component()->URL, plain);
  EXPECT_EQ(FReports.back(), 100);
  // Its hits arrive before the second run counts its own.
  EXPECT_NE(Label("DownloadSucces"), "<never came>");
  EXPECT_NE(Label("InstallSucces"), "<never came>");
  EXPECT_NE(Label("InstallComplateCostTime"), "<never came>");

  FHitsBefore = gEnv->FCollector->Hits().size();
  TproductInstaller& bad =
      Installer("mismatch.ini", Config(product, "APPSHA256=" + U8(Sha256Hex("other")) + "\r\n"));
  ASSERT_TRUE(bad.LoadConfig());
  std::filesystem::remove(std::filesystem::path(SetupPath()));
  Run(bad);
  EXPECT_EQ(bad.InstallThread(), nullptr);
  EXPECT_LT(FReports.back(), 80);
  EXPECT_TRUE(ReadWholeFile(bad.SetupFile() + u".temp") == FSetupBytes);
  EXPECT_FALSE(FileExists(SetupPath()));
  EXPECT_NE(Label("DownloadFail"), "<never came>");
  EXPECT_FALSE(HasEvent("DownloadSucces"));
}

// How the setup ends: within the first step, with an exit code of its own, or not at all
// because it is missing.
TEST_F(InstallerWine, SetupEndings) {
  const std::u16string product = NewProduct(u"Endings");
  {
    // Wine needs a moment to start a process: the first step here is long enough for it.
    TproductInstaller& installer = Installer("endings.ini", Config(product), 10000, 3);
    ASSERT_TRUE(installer.LoadConfig());
    Run(installer);
    ASSERT_GE(FReports.size(), 2u);
    EXPECT_EQ(FReports[FReports.size() - 2], 80);
    EXPECT_EQ(FReports.back(), 100);
    EXPECT_EQ(installer.InstallThread()->Percent(), 100);
    // Each run's hits arrive before the next run counts its own.
    EXPECT_EQ(Label("InstallSucces"), "<none>");
    EXPECT_NE(Label("InstallComplateCostTime"), "<never came>");
  }
  {
    // A failed setup: its code is the label, and the bar never reaches 100.
    FHitsBefore = gEnv->FCollector->Hits().size();
    TEnv exitCode(u"TARVELO_FAKE_SETUP_EXIT", u"5");
    TproductInstaller& installer = Installer("endings.ini", Config(product));
    ASSERT_TRUE(installer.LoadConfig());
    Run(installer);
    ASSERT_FALSE(FReports.empty());
    EXPECT_LT(FReports.back(), 100);
    EXPECT_EQ(installer.Progress(), FReports.back());
    EXPECT_EQ(Label("InstallFail"), "5");
    EXPECT_FALSE(HasEvent("InstallSucces"));
    EXPECT_FALSE(HasEvent("InstallComplateCostTime"));
  }
  {
    // Still running after the steps: the bar waits at 99, and 100 comes once the setup has
    // installed and ended.
    FHitsBefore = gEnv->FCollector->Hits().size();
    TEnv wait(u"TARVELO_FAKE_SETUP_WAIT_MS", u"4000");
    TproductInstaller& installer = Installer("endings.ini", Config(product), 100, 10);
    bool installedAtHundred = false;
    FOnReport = [&] {
      if (installer.Progress() == 100)
        installedAtHundred = FileExists(installer.GetProductExePath());
    };
    ASSERT_TRUE(installer.LoadConfig());
    // The first run's folder, registered: the product is there again only once this run ends.
    const std::u16string installed =
        RegisteredInstallFolder(installer.ReadInstallLocation()) + u"\\product.exe";
    ASSERT_TRUE(DeleteFileW(WideZ(installed)));
    Run(installer);
    FOnReport = nullptr;
    ASSERT_GE(FReports.size(), 3u);
    EXPECT_EQ(FReports[FReports.size() - 2], 99);
    EXPECT_EQ(FReports.back(), 100);
    EXPECT_TRUE(installedAtHundred);
    EXPECT_EQ(Label("InstallSucces"), "<none>");
  }
  {
    FHitsBefore = gEnv->FCollector->Hits().size();
    TproductInstaller& installer = Installer("endings.ini", Config(product));
    ASSERT_TRUE(installer.LoadConfig());
    std::filesystem::remove(std::filesystem::path(SetupPath()));
    FOnHandOver = [&] { DeleteFileW(WideZ(installer.SetupFile() + u".temp")); };
    Run(installer);
    FOnHandOver = nullptr;
    EXPECT_EQ(installer.InstallThread(), nullptr);
    EXPECT_EQ(FReports.back(), 80);
    EXPECT_EQ(installer.Progress(), 80);
    EXPECT_EQ(Label("InstallFail"), "2");  // ERROR_FILE_NOT_FOUND
    EXPECT_FALSE(HasEvent("InstallSucces"));
  }
}

// Someone else's program in the way of the setup: held open at the fixed name, running from
// it, or planted at the GUID name while the download still writes. The install fails with the
// system's code and nothing runs: neither that program nor the download.
TEST_F(InstallerWine, OnlyTheCheckedSetupRuns) {
  const std::u16string product = NewProduct(u"Planted");
  const std::string other = ReadWholeFile(BinFolder() + u"tarvelo-fake-product.exe");
  struct TCase {
    const char* what;
    // Before the download; returns what to undo afterwards.
    std::function<std::function<void()>()> before;
    // Right after the download has begun.
    std::function<void(TproductInstaller&)> during;
    // ERROR_ACCESS_DENIED for a file that cannot be replaced, ERROR_ALREADY_EXISTS for one
    // that must not be.
    std::string label;
  };
  const TCase cases[] = {
      {"a program held open at the fixed name",
       [&] {
         WriteWholeFile(SetupPath(), other);
         HANDLE held = CreateFileW(WideZ(SetupPath()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         EXPECT_NE(held, INVALID_HANDLE_VALUE);
         return std::function<void()>([held] { CloseHandle(held); });
       },
       nullptr, "5"},
      {"an earlier setup still running from the fixed name",
       [&] {
         WriteWholeFile(SetupPath(), FSetupBytes);
         TEnv wait(u"TARVELO_FAKE_SETUP_WAIT_MS", u"60000");
         TEnv record(u"TARVELO_FAKE_SETUP_RECORD", FFolder / u"earlier-record.txt");
         TEnv args(u"TARVELO_FAKE_SETUP_ARGS", FFolder / u"earlier-args.txt");
         std::u16string line =
             u"\"" + SetupPath() + u"\" /VERYSILENT /DIR=\"" + (FFolder / u"Earlier") + u"\"";
         STARTUPINFOW si = {};
         si.cb = sizeof si;
         PROCESS_INFORMATION pi = {};
         EXPECT_TRUE(CreateProcessW(nullptr, Wide(line.data()), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &si, &pi))
             << GetLastError();
         // Running from the file once its record is written.
         EXPECT_TRUE(DispatchUntil([&] { return FileExists(FFolder / u"earlier-record.txt"); }));
         return std::function<void()>([pi] {
           TerminateProcess(pi.hProcess, 0);
           WaitForSingleObject(pi.hProcess, 10000);
           CloseHandle(pi.hProcess);
           CloseHandle(pi.hThread);
         });
       },
       nullptr, "5"},
      {"a program planted at the GUID name", nullptr,
       [&](TproductInstaller& installer) { WriteWholeFile(installer.SetupFile(), other); }, "183"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    FHitsBefore = gEnv->FCollector->Hits().size();
    DeleteFileW(WideZ(SetupPath()));
    DeleteFileW(WideZ(ProductRecord()));
    DeleteFileW(WideZ(FFolder / u"setup-record.txt"));
    TproductInstaller& installer = Installer("planted.ini", Config(product));
    ASSERT_TRUE(installer.LoadConfig());
    const std::function<void()> undo = c.before ? c.before() : nullptr;
    installer.StartDownload();
    if (c.during) c.during(installer);
    ASSERT_TRUE(
        DispatchUntil([&] { return HasEvent("InstallFail") || HasEvent("InstallSucces"); }));
    if (installer.InstallThread())
      DispatchUntil([&] { return installer.InstallThread()->Finished(); });
    if (undo) undo();
    EXPECT_EQ(Label("InstallFail"), c.label);
    EXPECT_FALSE(HasEvent("InstallSucces"));
    EXPECT_EQ(installer.Progress(), 80);
    EXPECT_EQ(Lines(ProductRecord()), std::vector<std::string>{}) << "the planted program ran";
    EXPECT_EQ(Lines(FFolder / u"setup-record.txt"), std::vector<std::string>{}) << "a setup ran";
  }
}

}  // namespace

// A setup address the server does not have: the download fails for good, nothing is renamed
// or run, and the progress never reaches the hand-over.
TEST_F(InstallerWine, PermanentDownloadFailure) {
  const std::u16string product = UniqueName(u"Gone");
  TproductInstaller& installer =
      Installer("gone.ini", "[system]\r\nAPPInstallURL=" + U8(HttpsUrl("/no-such-setup.exe")) +
                                "\r\nProductName=" + U8(product) + "\r\n");
  ASSERT_TRUE(installer.LoadConfig());
  std::filesystem::remove(std::filesystem::path(SetupPath()));
  Run(installer);
  EXPECT_EQ(installer.InstallThread(), nullptr);
  EXPECT_TRUE(FReports.empty() || FReports.back() < 80);
  EXPECT_NE(Label("DownloadFail"), "<never came>");
  EXPECT_FALSE(HasEvent("DownloadSucces"));
  EXPECT_FALSE(FileExists(installer.SetupFile()));
  EXPECT_FALSE(FileExists(SetupPath()));
  EXPECT_TRUE(Lines(FFolder / u"setup-record.txt").empty());
}

namespace {

// Addresses whose download could not be checked are not fetched at all: a failed download at
// once, no request, nothing run.
TEST_F(InstallerWine, UncheckableAddressesAreRefused) {
  const std::u16string product = NewProduct(u"Refused");
  const std::string plain = "http://localhost:" + Env("TARVELO_NGINX_PORT") + "/setup.exe";
  const std::string cases[] = {
      plain,
      "file:///" + U8(BinFolder()) + "tarvelo-fake-setup.exe",
      "ftp://localhost:" + Env("TARVELO_NGINX_PORT") + "/setup.exe",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    FHitsBefore = gEnv->FCollector->Hits().size();
    const int requests = Answers("/setup.exe");
    TproductInstaller& installer =
        Installer("refused.ini",
                  "[system]\r\nAPPInstallURL=" + url + "\r\nProductName=" + U8(product) + "\r\n");
    ASSERT_TRUE(installer.LoadConfig());
    installer.StartDownload();
    EXPECT_EQ(Label("DownloadFail"), "0");
    EXPECT_EQ(installer.Downloader(), nullptr);
    EXPECT_EQ(installer.InstallThread(), nullptr);
    EXPECT_TRUE(FReports.empty());
    EXPECT_EQ(Answers("/setup.exe"), requests);
    EXPECT_EQ(Lines(FFolder / u"setup-record.txt"), std::vector<std::string>{});
  }
}

// The registered install folder as the setup receives it: expanded when the value is
// REG_EXPAND_SZ, its trailing backslash dropped, and the default folder for anything that is
// not a plain absolute folder. The arguments are checked as the setup's C runtime split them.
TEST_F(InstallerWine, RegisteredFolderAsTheSetupTakesIt) {
  const std::u16string product = NewProduct(u"Registered");
  TEnv programs(u"PROGRAMFILES", FFolder / u"Programs");
  const std::u16string base = FFolder.Path().substr(0, FFolder.Path().size() - 1);
  TEnv variable(u"TARVELO_INSTALL_BASE", base);
  const std::u16string fallback = FFolder / u"Programs\\" + product;
  const struct {
    DWORD type;
    std::u16string value, dir;
  } cases[] = {
      {REG_SZ, base + u"\\Reg Folder\\", base + u"\\Reg Folder"},
      {REG_EXPAND_SZ, u"%TARVELO_INSTALL_BASE%\\Expanded\\", base + u"\\Expanded"},
      {REG_SZ, u"C:\\Apps\" /LOADINF=\"\\\\host\\share\\x.inf\" /DIR=\"C:\\Other", fallback},
      {REG_SZ, u"%TARVELO_INSTALL_BASE%\\Unexpanded", fallback},
      {REG_SZ, u"Relative\\Folder", fallback},
      {REG_SZ, u"C:\\", fallback},
  };
  const std::u16string key =
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product + u"_is1";
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.value));
    HKEY h;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, WideZ(key), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, L"InstallLocation", 0, c.type, reinterpret_cast<const BYTE*>(c.value.c_str()),
                   DWORD((c.value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(h);
    DeleteFileW(WideZ(FFolder / u"setup-args.txt"));
    TproductInstaller& installer = Installer("registered.ini", Config(product));
    ASSERT_TRUE(installer.LoadConfig());
    Run(installer);
    EXPECT_EQ(U8(installer.InstallDir()), U8(c.dir));
    EXPECT_EQ(SetupArgs(), ExpectedArgs(c.dir, product));
    EXPECT_EQ(FReports.back(), 100);
    EXPECT_EQ(U8(installer.GetProductExePath()), U8(c.dir + u"\\product.exe"));
    EXPECT_TRUE(FileExists(installer.GetProductExePath()));
  }
}

// GUID-named files in the current drive's root, where a missing temporary folder once sent
// them.
std::vector<std::string> RootGuidFiles() {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(L"\\{*", &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(U8(reinterpret_cast<const char16_t*>(found.cFileName)));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// A temporary folder too long for the system to give: the configuration keeps its defaults
// without a fetch, and the download fails at once, writing nothing anywhere.
TEST_F(InstallerWine, NoTemporaryFolder) {
  const std::u16string product = UniqueName(u"No Temp");
  TproductInstaller& installer = Installer("notemp.ini", Config(product));
  const std::vector<std::string> before = RootGuidFiles();
  const std::u16string tooLong = u"C:\\" + std::u16string(300, u't');
  TEnv tmp(u"TMP", tooLong), temp(u"TEMP", tooLong);
  EXPECT_EQ(U8(GetTempDirectory()), "");
  EXPECT_FALSE(installer.LoadConfig());
  EXPECT_EQ(Answers("/notemp.ini"), 0);
  EXPECT_EQ(U8(installer.GetProductName()), "Tarvelo Downloader");
  installer.StartDownload();
  EXPECT_EQ(Label("DownloadFail"), "0");
  EXPECT_EQ(installer.Downloader(), nullptr);
  EXPECT_EQ(RootGuidFiles(), before);
  EXPECT_EQ(Lines(FFolder / u"setup-record.txt"), std::vector<std::string>{});
}

using TStep = TproductInstaller::TFailedStep;

// The fake setup signed by with-signed-setups, by its name there.
std::string SignedSetup(const std::string& name) {
  return ReadWholeFile(AsciiToText(TestFilePath(Env("TARVELO_SIGNED_SETUPS") + "/" + name)));
}

// With a publisher asked for, only a setup signed by that name under a trusted root runs; any
// other is a failed download that is neither renamed to the setup's name nor run. Each refusal
// is told by the trust provider's own code, the untrusted root by its certificate's.
TEST_F(InstallerWine, OnlyTheNamedPublishersSetupRuns) {
  if (Env("TARVELO_SIGNED_SETUPS").empty()) GTEST_SKIP() << "run under with-signed-setups";
  const std::u16string product = NewProduct(u"Signed");
  const std::u16string publisher = AsciiToText(Env("TARVELO_SIGNER_NAME"));
  const struct {
    const char* what;
    std::string setup;
    std::u16string code;  // what the refusal says; empty: it runs
  } cases[] = {
      {"unsigned", FSetupBytes, u"0x800B0100"},
      {"changed after signing", SignedSetup("tampered.exe"), u"0x80096010"},
      {"signed by another name", SignedSetup("other.exe"), u"0x800B0004"},
      {"signed under an untrusted root", SignedSetup("unknown.exe"), u"0x800B0109"},
      {"signed by the publisher", SignedSetup("signed.exe"), u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FHitsBefore = gEnv->FCollector->Hits().size();
    DeleteFileW(WideZ(SetupPath()));
    DeleteFileW(WideZ(FFolder / u"setup-record.txt"));
    Serve("signed-setup.exe", c.setup);
    TproductInstaller& installer = Installer(
        "signed.ini", "[system]\r\nAPPInstallURL=" + U8(HttpsUrl("/signed-setup.exe")) +
                          "\r\nProductName=" + U8(product) + "\r\nAPPEXE=product.exe\r\n");
    EXPECT_EQ(installer.SetupPublisher, kTarveloSetupPublisher);
    installer.SetupPublisher = publisher;
    ASSERT_TRUE(installer.LoadConfig());
    TDebugLines said;
    Run(installer);
    if (c.code.empty()) {
      EXPECT_EQ(FReports.back(), 100);
      EXPECT_EQ(Label("InstallSucces"), "<none>");
      EXPECT_EQ(Lines(FFolder / u"setup-record.txt").size(), 1u);
      EXPECT_TRUE(FFailed.empty());
      continue;
    }
    EXPECT_EQ(said.Count(u"Setup signature refused: " + c.code), 1);
    EXPECT_NE(Label("DownloadFail"), "<never came>");
    EXPECT_FALSE(HasEvent("DownloadSucces"));
    EXPECT_EQ(installer.InstallThread(), nullptr);
    EXPECT_LT(installer.Progress(), 80);
    EXPECT_FALSE(FileExists(SetupPath()));
    EXPECT_FALSE(FileExists(installer.SetupFile()));
    EXPECT_TRUE(Lines(FFolder / u"setup-record.txt").empty());
    EXPECT_TRUE(DispatchUntil([&] { return !FFailed.empty(); }));
    EXPECT_EQ(FFailed, std::vector<TStep>{TStep::Download});
  }
}

// A setup that asks for elevation, which Wine never refuses: the process layer made to refuse
// it as Windows does. The same file then runs through the shell's elevation with the same
// arguments, still held so that nobody can change it, and its exit code counts; a declined
// prompt is an install failure of its own.
TEST_F(InstallerWine, SetupThatAsksForElevation) {
  const std::u16string product = NewProduct(u"Elevated");
  TEnv programs(u"PROGRAMFILES", FFolder / u"Programs");
  const std::u16string dir = FFolder / u"Programs\\" + product;
  const struct {
    const char* what;
    const char16_t* exitCode;
    bool declined;
    std::string label;  // of InstallFail; empty: it succeeds
  } cases[] = {
      {"ends well", u"0", false, ""},
      {"fails", u"5", false, "5"},
      {"declined", u"0", true, "1223"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FHitsBefore = gEnv->FCollector->Hits().size();
    DeleteFileW(WideZ(FFolder / u"setup-record.txt"));
    DeleteFileW(WideZ(FFolder / u"setup-args.txt"));
    TEnv exitCode(u"TARVELO_FAKE_SETUP_EXIT", c.exitCode);
    TproductInstaller& installer = Installer("elevated.ini", Config(product), 10000, 3);
    ASSERT_TRUE(installer.LoadConfig());
    std::u16string line;
    bool heldWhileStarting = false;
    installer.SetupStarter.Start = [&](const std::u16string& CommandLine, uint32_t& Error) {
      line = CommandLine;
      Error = 740;  // ERROR_ELEVATION_REQUIRED
      return std::unique_ptr<TProcess>();
    };
    installer.SetupStarter.StartElevated = [&](const std::u16string& File,
                                               const std::u16string& Arguments, uint32_t& Error) {
      HANDLE h = CreateFileW(WideZ(File), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      heldWhileStarting = h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      if (c.declined) {
        Error = ERROR_CANCELLED;
        return std::unique_ptr<TProcess>();
      }
      return TProcess::CreateElevated(File, Arguments, Error);
    };
    Run(installer);
    EXPECT_TRUE(heldWhileStarting);
    EXPECT_EQ(U8(line).substr(0, SetupPath().size() + 2), "\"" + U8(SetupPath()) + "\"");
    ASSERT_TRUE(DispatchUntil([&] { return !FFailed.empty() || installer.Progress() == 100; }));
    EXPECT_EQ(installer.ElevationDeclined(), c.declined);
    if (c.declined) {
      EXPECT_TRUE(SetupArgs().empty());
    } else {
      EXPECT_EQ(SetupArgs(), ExpectedArgs(dir, product));
      EXPECT_EQ(Lines(FFolder / u"setup-record.txt").size(), 1u);
    }
    if (c.label.empty()) {
      EXPECT_EQ(FReports.back(), 100);
      EXPECT_EQ(Label("InstallSucces"), "<none>");
      EXPECT_TRUE(FFailed.empty());
    } else {
      EXPECT_LT(installer.Progress(), 100);
      EXPECT_EQ(Label("InstallFail"), c.label);
      EXPECT_EQ(FFailed, std::vector<TStep>{TStep::Install});
    }
  }
}

// Retry after each step's failure: a setup the server did not have yet is fetched again into a
// new name and runs; a setup that failed runs again from the same checked file, not fetched
// again, and ends well.
TEST_F(InstallerWine, RetryAfterAFailedStep) {
  const std::u16string product = NewProduct(u"Retried");
  {
    DeleteFileW(WideZ(FFolder / u"setup-record.txt"));
    const std::string name = "later-" +
                             U8(GuidToString([] {
                                  TGuid g;
                                  CreateGuid(g);
                                  return g;
                                }())
                                    .substr(1, 8)) +
                             ".exe";
    TproductInstaller& installer =
        Installer("later.ini", "[system]\r\nAPPInstallURL=" + U8(HttpsUrl("/" + name)) +
                                   "\r\nProductName=" + U8(product) + "\r\nAPPEXE=product.exe\r\n");
    ASSERT_TRUE(installer.LoadConfig());
    Run(installer);
    ASSERT_TRUE(DispatchUntil([&] { return !FFailed.empty(); }));
    EXPECT_EQ(FFailed, std::vector<TStep>{TStep::Download});
    EXPECT_EQ(installer.FailedStep(), TStep::Download);
    const std::u16string first = installer.SetupFile();
    Serve(name, FSetupBytes);
    installer.Retry();
    EXPECT_EQ(installer.FailedStep(), TStep::None);
    ASSERT_TRUE(DispatchUntil(
        [&] { return installer.InstallThread() && installer.InstallThread()->Finished(); }));
    EXPECT_NE(U8(installer.SetupFile()), U8(first));
    EXPECT_EQ(FReports.back(), 100);
    EXPECT_EQ(std::count(FReports.begin(), FReports.end(), 0) >= 1, true);
    EXPECT_EQ(Lines(FFolder / u"setup-record.txt").size(), 1u);
    EXPECT_EQ(FFailed.size(), 1u);
    EXPECT_EQ(Answers("/" + name, "404 "), 1);
  }
  {
    FHitsBefore = gEnv->FCollector->Hits().size();
    DeleteFileW(WideZ(FFolder / u"setup-record.txt"));
    std::optional<TEnv> exitCode;
    exitCode.emplace(u"TARVELO_FAKE_SETUP_EXIT", u"5");
    TproductInstaller& installer = Installer("retried.ini", Config(product), 10000, 3);
    ASSERT_TRUE(installer.LoadConfig());
    Run(installer);
    ASSERT_TRUE(DispatchUntil([&] { return !FFailed.empty(); }));
    EXPECT_EQ(FFailed, std::vector<TStep>{TStep::Install});
    EXPECT_EQ(Label("InstallFail"), "5");
    const int fetched = Answers("/setup.exe");
    exitCode.reset();
    installer.Retry();
    EXPECT_EQ(installer.Progress(), 80);
    ASSERT_TRUE(DispatchUntil([&] { return installer.Progress() == 100 || FFailed.size() > 1; }));
    EXPECT_EQ(FReports.back(), 100);
    EXPECT_EQ(Label("InstallSucces"), "<none>");
    EXPECT_EQ(Lines(FFolder / u"setup-record.txt").size(), 2u);
    EXPECT_EQ(Answers("/setup.exe"), fetched);
    EXPECT_TRUE(ReadWholeFile(SetupPath()) == FSetupBytes);
    EXPECT_EQ(FFailed.size(), 1u);
  }
}

}  // namespace
