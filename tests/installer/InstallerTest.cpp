// The install flow on stand-in internet components: the progress scale over both steps, the
// hand-over, the analytics events, the configuration and its defaults, the names, addresses,
// digests and folders it refuses, what it runs (only the bytes it checked), and the setup run
// with a real process and a short wait, judged by its exit code.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <TarveloSettings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/GaTracker.h"
#include "analytics/UploadThread.h"
#include "collector/Collector.h"
#include "installer/uProductInstaller.h"
#include "installer/ufileDownloader.h"
#include "platform/os/Exception.h"
#include "platform/os/Files.h"
#include "platform/os/MainThread.h"
#include "platform/os/Process.h"
#include "platform/os/Sha256.h"
#include "platform/os/Text.h"
#include "tests/installer/FakeInet.h"
#include "tests/os/TestFolder.h"
#include "tests/support/DebugLines.h"
#include "tests/support/ScriptServer.h"

namespace {

constexpr int32_t kWaitMs = 20000;

std::string U8(std::u16string_view text) { return TextToUtf8(text); }
std::u16string T(const std::string& bytes) { return Utf8ToText(bytes); }

struct TEvent {
  std::string Action, Label, Value;
  bool operator==(const TEvent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TEvent& e) {
  return out << e.Action << "/" << e.Label << "/" << e.Value;
}

std::string Param(const TCollectedHit& hit, const std::string& name) {
  for (const auto& [n, v] : hit.Params) {
    if (n == name) return v;
  }
  return "<none>";
}

// Runs the main thread's hand-overs until done() or the time is up.
bool DispatchUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    DispatchMainThread(5);
  }
  return true;
}

std::string Ini(const std::map<std::string, std::string>& values) {
  std::string text = "[system]\r\n";
  for (const auto& [key, value] : values) text += key + "=" + value + "\r\n";
  return text;
}

// Setup programs for the native run: shell scripts that record their arguments beside them.
const std::string kRecordArgs = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$0.args\"\n";
const std::string kSetupEnds = "#!/bin/sh\n" + kRecordArgs + "exit 0\n";
const std::string kSetupFails = "#!/bin/sh\n" + kRecordArgs + "exit 3\n";
const std::string kSetupRuns = "#!/bin/sh\n" + kRecordArgs + "exec sleep 3 >/dev/null 2>&1\n";
// Outlasts a short wait, then leaves a mark of its end.
const std::string kSetupRunsThenEnds =
    "#!/bin/sh\n" + kRecordArgs + "sleep 2\n: >\"$0.ended\"\nexit 0\n";

class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitMainThread();
    // The start-up hits go nowhere; each test has a collector of its own.
    SetCollectURL(u"http://127.0.0.1:" + IntToText(ClosedPort()) + u"/collect");
    GATracker()->Start(u"UA-123456-7", u"80001", u"Tarvelo Downloader", u"1.0.0.1");
  }

  void SetUp() override {
    FakeGet() = {};
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    const char* tmp = getenv("TMPDIR");
    FSavedTmp = tmp ? tmp : "";
    FFolder = std::make_unique<TTestFolder>();
    setenv("TMPDIR", U8(FFolder->Path()).c_str(), 1);
    SetEnv("PROGRAMFILES", U8(FFolder->Path()) + "Program Files");
  }

  void TearDown() override {
    // The installer's thread goes before the folder it runs in.
    FInstaller.reset();
    if (FSavedTmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", FSavedTmp.c_str(), 1);
    }
    FFolder.reset();
  }

  static void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // A wait step that a setup which ends at once ends in, also on a busy machine.
  static constexpr uint32_t kOneStepMs = 2000;

  // An installer configured by the INI text (or by a failed fetch when none), reporting into
  // FReports, with a short install wait.
  TproductInstaller& Installer(const std::string* ini, uint32_t stepMs = 5,
                               uint32_t stepCount = 101) {
    FakeGet() = {};
    if (ini) {
      FakeGet().Body = *ini;
    } else {
      FakeGet().Raise = true;
    }
    FInstaller = std::make_unique<TproductInstaller>(u"https://config.test/TarveloDownloader.ini");
    FInstaller->InstallStepMs = stepMs;
    FInstaller->InstallStepCount = stepCount;
    EXPECT_EQ(FInstaller->LoadConfig(), ini != nullptr);
    FInstaller->OnProgress = [this](TObject* Sender) {
      EXPECT_EQ(Sender, FInstaller.get());
      EXPECT_TRUE(IsMainThread());
      FReports.push_back(FInstaller->Progress());
      if (FOnReport) FOnReport();
      // The shell runs the setup only when it may.
      if (FInstaller->Progress() == 80 && FInstaller->InstallThread() == nullptr) {
        chmod(U8(FInstaller->SetupFile() + u".temp").c_str(), 0755);
        if (FOnHandOver) FOnHandOver();
      }
    };
    FInstaller->OnFailed = [this](TObject* Sender) {
      EXPECT_EQ(Sender, FInstaller.get());
      EXPECT_TRUE(IsMainThread());
      FFailed.push_back(FInstaller->FailedStep());
      if (FOnFailed) FOnFailed();
    };
    return *FInstaller;
  }
  TproductInstaller& Installer(const std::string& ini, uint32_t stepMs = 5,
                               uint32_t stepCount = 101) {
    return Installer(&ini, stepMs, stepCount);
  }

  // Starts the download and plays a transfer of the setup that ends with errorCode, then
  // lets the check come to its outcome.
  TFakeDownload Download(const std::string& setup, int errorCode = 200, bool release = true) {
    FInstaller->StartDownload();
    TFakeDownload download = TFakeDownload::Last();
    EXPECT_TRUE(download.Started());
    download.Stats(0);
    download.Write(setup);
    download.Stats(50);
    download.Done(errorCode, release);
    WaitForOutcome();
    return download;
  }

  // The digest is computed on a worker: its outcome comes through the main thread.
  void WaitForOutcome() {
    ASSERT_NE(FInstaller->Downloader(), nullptr);
    ASSERT_TRUE(DispatchUntil([&] { return FInstaller->Downloader()->Ended(); }));
  }

  void WaitForInstall() {
    ASSERT_NE(FInstaller->InstallThread(), nullptr);
    ASSERT_TRUE(DispatchUntil([&] { return FInstaller->InstallThread()->Finished(); }));
  }

  // The MainFeature1 events once `count` of them have arrived, in order of action; and no
  // more arrive for a moment.
  std::vector<TEvent> Events(size_t count) {
    std::vector<TEvent> events;
    auto collect = [&] {
      events.clear();
      for (const TCollectedHit& hit : FCollector->Hits()) {
        if (Param(hit, "ec") != "MainFeature1") continue;
        events.push_back({Param(hit, "ea"), Param(hit, "el"), Param(hit, "ev")});
      }
      return events.size() >= count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!collect() && std::chrono::steady_clock::now() < deadline) {
      FCollector->WaitHits(FCollector->Hits().size() + 1, 100);
    }
    FCollector->WaitHits(FCollector->Hits().size() + 1, 300);
    collect();
    std::sort(events.begin(), events.end(),
              [](const TEvent& a, const TEvent& b) { return a.Action < b.Action; });
    return events;
  }
  // The download's event alone, from the first `count` events.
  std::vector<TEvent> DownloadEvents(size_t count) {
    std::vector<TEvent> events;
    for (const TEvent& e : Events(count)) {
      if (e.Action.starts_with("Download")) events.push_back(e);
    }
    return events;
  }

  std::u16string SetupPath() const { return FFolder->Path() + u"TarveloDownloaderSetup.exe"; }
  std::u16string LogPath(const std::u16string& product) const {
    return FFolder->Path() + product + u"/install.log";
  }
  // What the temporary folder holds besides the configurations.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(U8(FFolder->Path()))) {
      if (entry.path().extension() != ".ini") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> SetupArgs() const {
    std::vector<std::string> args;
    std::string all;
    try {
      all = ReadWholeFile(SetupPath() + u".args");
    } catch (const std::exception&) {
      return args;
    }
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      args.push_back(all.substr(at, end - at));
    }
    return args;
  }

  std::unique_ptr<TCollector> FCollector;
  std::unique_ptr<TTestFolder> FFolder;
  std::string FSavedTmp;
  std::unique_ptr<TproductInstaller> FInstaller;
  std::vector<int32_t> FReports;
  std::function<void()> FOnHandOver;
  std::function<void()> FOnReport;
  // The failed step at each OnFailed, in order.
  std::vector<TproductInstaller::TFailedStep> FFailed;
  std::function<void()> FOnFailed;
};

const std::string kConfig = Ini({{"ProductName", "Fake Product"},
                                 {"APPInstallURL", "https://files.test/setup.exe"},
                                 {"APPEXE", "fake.exe"}});

TEST(TempNames, FolderGuidAndExtension) {
  EXPECT_EQ(GetTempDirectory(), SystemTempPath());
  const std::u16string dir = IncludeTrailingPathDelimiter(GetTempDirectory());
  const std::u16string a = NewTempFileName(u".ini"), b = NewTempFileName(u".ini");
  EXPECT_NE(a, b);
  for (const std::u16string& name : {a, b}) {
    ASSERT_EQ(name.size(), dir.size() + 38 + 4) << U8(name);
    EXPECT_EQ(name.substr(0, dir.size()), dir);
    const std::u16string guid = name.substr(dir.size(), 38);
    EXPECT_EQ(name.substr(dir.size() + 38), u".ini");
    for (size_t i = 0; i < guid.size(); ++i) {
      const char16_t c = guid[i];
      if (i == 0) {
        EXPECT_EQ(c, u'{');
      } else if (i == 37) {
        EXPECT_EQ(c, u'}');
      } else if (i == 9 || i == 14 || i == 19 || i == 24) {
        EXPECT_EQ(c, u'-');
      } else {
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << U8(guid);
      }
    }
  }
}

// A relative TMPDIR is no folder to be had: no name in it, rather than one in the working
// folder.
TEST(TempNames, NoFolderNoName) {
  const std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", "relative-temp", 1);
  EXPECT_EQ(U8(GetTempDirectory()), "");
  EXPECT_THROW(NewTempFileName(u".ini"), Exception);
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

TEST(InstallFolders, RegisteredLocations) {
  const struct {
    std::u16string location, folder;
  } cases[] = {
      {u"C:\\Program Files\\Tarvelo Downloader\\", u"C:\\Program Files\\Tarvelo Downloader"},
      {u"C:\\Program Files\\Tarvelo Downloader", u"C:\\Program Files\\Tarvelo Downloader"},
      {u"d:/Apps/X//", u"d:/Apps/X"},
      {u"Z:\\a", u"Z:\\a"},
      {u"C:\\Apps\" /LOADINF=\"\\\\host\\share\\x.inf\" /DIR=\"C:\\Other", u""},
      {u"C:\\", u""},  // a root: "C:" alone would be the drive's working folder
      {u"C:", u""},
      {u"C:Apps", u""},
      {u"\\Apps", u""},
      {u"Apps\\Tarvelo", u""},
      {u"%WINDIR%\\Apps", u""},  // an unexpanded variable is relative
      {u"\\\\host\\share\\Apps", u""},
      {u"\\\\?\\C:\\Apps", u""},
      {u"C:\\Apps\\..\\Windows", u""},
      {u"C:\\Apps\\\\Twice", u""},
      {u"C:\\Apps\\NUL", u""},
      {u"C:\\Ap|ps", u""},
      {u"C:\\Apps\\line\nbreak", u""},
      {u"1:\\Apps", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U8(RegisteredInstallFolder(c.location)), U8(c.folder)) << U8(c.location);
  }
}

TEST(InstallFolders, QuotedArguments) {
  const struct {
    std::u16string text;
    bool ok;
  } cases[] = {
      {u"C:\\Program Files\\X", true},
      {u"", true},
      {u"/tmp/a b", true},
      {u"C:\\X\\", false},
      {u"a\"b", false},
      {u"\"", false},
  };
  for (const auto& c : cases) {
    std::u16string quoted = u"untouched";
    EXPECT_EQ(QuoteArgument(c.text, quoted), c.ok) << U8(c.text);
    EXPECT_EQ(U8(quoted), c.ok ? "\"" + U8(c.text) + "\"" : "untouched") << U8(c.text);
  }
}

TEST_F(InstallerTest, ConfigurationFetched) {
  TproductInstaller& installer = Installer(kConfig);
  installer.ConfigIdleTimeoutMs = 1234;
  ASSERT_TRUE(installer.LoadConfig());
  EXPECT_EQ(FakeGet().URLs.back(), u"https://config.test/TarveloDownloader.ini");
  EXPECT_EQ(FakeGet().IdleTimeouts.back(), 1234u);
  // A configuration is small and quick: a server cannot fill the disk or trickle forever.
  EXPECT_EQ(FakeGet().BodyCaps.back(), 64 * 1024);
  EXPECT_EQ(FakeGet().TotalTimeouts.back(), 60000u);
  EXPECT_EQ(installer.GetProductName(), u"Fake Product");
  EXPECT_EQ(installer.GetInstallURL(), u"https://files.test/setup.exe");
  // Before the install step the folder is still empty.
  EXPECT_EQ(installer.GetProductExePath(), std::u16string(1, kPathDelimiter) + u"fake.exe");
  // Each fetch went to a file of its own in the temporary folder.
  int inis = 0;
  for (const auto& entry : std::filesystem::directory_iterator(U8(FFolder->Path()))) {
    if (entry.path().extension() != ".ini") continue;
    ++inis;
    EXPECT_EQ(entry.path().stem().string().size(), 38u);
    EXPECT_EQ(ReadWholeFile(T(entry.path().string())), kConfig);
  }
  EXPECT_EQ(inis, 2);
}

TEST_F(InstallerTest, BuiltInAddressAndDefaultsWhenTheFetchFails) {
  // A failed GET may leave part of an answer in the file: it is not read.
  FakeGet().Body = kConfig;
  FakeGet().Raise = true;
  TproductInstaller installer;
  EXPECT_FALSE(installer.LoadConfig());
  EXPECT_EQ(FakeGet().URLs.back(), kTarveloConfigURL);
  EXPECT_EQ(FakeGet().IdleTimeouts.back(), 30000u);
  EXPECT_EQ(installer.GetProductName(), u"Tarvelo Downloader");
  EXPECT_EQ(installer.GetInstallURL(), kTarveloSetupURL);
  EXPECT_EQ(installer.GetProductExePath(),
            std::u16string(1, kPathDelimiter) + u"Tarvelodownloader.exe");
}

TEST_F(InstallerTest, MissingKeysAndAnEmptyExe) {
  const struct {
    std::string ini;
    std::u16string name, url, exe;
  } cases[] = {
      {"not an ini file at all\n", u"Tarvelo Downloader", kTarveloSetupURL,
       u"Tarvelodownloader.exe"},
      {"[other]\r\nProductName=X\r\n", u"Tarvelo Downloader", kTarveloSetupURL,
       u"Tarvelodownloader.exe"},
      {"[SYSTEM]\r\nproductname = \"Quoted Name\" \r\nAPPEXE=\r\n", u"Quoted Name",
       kTarveloSetupURL, u""},
  };
  for (const auto& c : cases) {
    TproductInstaller& installer = Installer(c.ini);
    EXPECT_EQ(installer.GetProductName(), c.name) << c.ini;
    EXPECT_EQ(installer.GetInstallURL(), c.url) << c.ini;
    EXPECT_EQ(installer.GetProductExePath(), std::u16string(1, kPathDelimiter) + c.exe) << c.ini;
  }
}

TEST_F(InstallerTest, DownloadToAGuidTempFileInFiveParts) {
  TproductInstaller& installer = Installer(kConfig);
  installer.StartDownload();
  TFakeDownload download = TFakeDownload::Last();
  EXPECT_TRUE(download.Started());
  EXPECT_EQ(download.Component()->PartCount, 5);
  EXPECT_EQ(download.Component()->URL, u"https://files.test/setup.exe");
  const std::u16string setup = installer.SetupFile();
  EXPECT_EQ(setup.size(), FFolder->Path().size() + 38 + 4);
  EXPECT_EQ(setup.substr(setup.size() - 4), u".exe");
  // The component writes into the ".temp" file, created empty at once.
  EXPECT_TRUE(FileExists(setup + u".temp"));
  EXPECT_FALSE(FileExists(setup));
  EXPECT_TRUE(FReports.empty());
}

TEST_F(InstallerTest, DownloadProgressMapping) {
  TproductInstaller& installer = Installer(kConfig);
  installer.StartDownload();
  TFakeDownload download = TFakeDownload::Last();
  for (const double percent : {0.0, 50.0, 99.0, 12.4, 12.5, 13.5, 98.5, 99.5, 100.0, 250.0}) {
    download.Stats(percent);
  }
  // 12.5 and 98.5 round to the even neighbour; 99.5 and beyond make no report.
  EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 79, 9, 9, 11, 78}));
  EXPECT_EQ(installer.Downloader()->Percent(), 250);
  EXPECT_EQ(installer.InstallThread(), nullptr);
  download.Stats(99.5);
  EXPECT_EQ(installer.Downloader()->Percent(), 100);
  EXPECT_EQ(FReports.size(), 7u);
  download.Stats(98.5);
  EXPECT_EQ(FReports.back(), 78);
}

// The hand-over once the download is complete and checked: the digest is computed off the
// main thread, the event comes first, then one report of 80 with the ".temp" file still in
// place; it is renamed, moved to the setup's own name and run.
TEST_F(InstallerTest, CompletedDownloadHandsOverOnce) {
  // A first wait step long enough for the setup to end in it on a busy machine: one report
  // of 80, then 100.
  TproductInstaller& installer = Installer(kConfig, kOneStepMs);
  bool sawSuccessFirst = false;
  FOnHandOver = [&] {
    const std::u16string setup = installer.SetupFile();
    EXPECT_TRUE(FileExists(setup + u".temp"));
    EXPECT_EQ(installer.Downloader()->Percent(), 100);
    EXPECT_EQ(installer.Downloader()->SHA256(), Sha256Hex(kSetupEnds));
    EXPECT_EQ(installer.Downloader()->Component()->FileStream(), nullptr);
    // The event was sent before this report: it arrives while the report is still running.
    for (size_t seen = 0; !sawSuccessFirst && FCollector->WaitHits(seen + 1, kWaitMs); ++seen) {
      for (const TCollectedHit& hit : FCollector->Hits()) {
        sawSuccessFirst |= Param(hit, "ea") == "DownloadSucces";
      }
    }
  };
  TDebugLines lines;
  installer.StartDownload();
  TFakeDownload download = TFakeDownload::Last();
  download.Stats(0);
  download.Write(kSetupEnds);
  download.Stats(50);
  download.Done(200, true);
  // The end of the transfer returns before the check: nothing is decided on the spot.
  EXPECT_FALSE(installer.Downloader()->Ended());
  EXPECT_EQ(installer.InstallThread(), nullptr);
  EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40}));
  WaitForOutcome();
  EXPECT_TRUE(sawSuccessFirst);
  WaitForInstall();
  EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80, 100}));
  EXPECT_FALSE(FileExists(installer.SetupFile() + u".temp"));
  EXPECT_FALSE(FileExists(installer.SetupFile()));
  EXPECT_EQ(ReadWholeFile(SetupPath()), kSetupEnds);
  EXPECT_FALSE(SetupArgs().empty());
  EXPECT_EQ(lines.Count(u".................200"), 1);
  // Events after the end change nothing.
  download.Stats(100);
  download.Stats(50);
  download.Done(200, true);
  DispatchMainThread(50);
  EXPECT_EQ(FReports.size(), 4u);
  EXPECT_EQ(Events(3), (std::vector<TEvent>{{"DownloadSucces", "0", "0"},
                                            {"InstallComplateCostTime", "0", "0"},
                                            {"InstallSucces", "<none>", "0"}}));
}

TEST_F(InstallerTest, ComponentLinesGoToTheDebugger) {
  Installer(kConfig).StartDownload();
  TDebugLines lines;
  TFakeDownload::Last().Display(u"Part 3 of 5: 0-19999");
  EXPECT_EQ(lines.Count(u"Part 3 of 5: 0-19999"), 1);
}

// Only a transfer that ended with 200 and let go of the file is checked; anything else is a
// failed download, with nothing reported or run.
TEST_F(InstallerTest, FailedTransfers) {
  const struct {
    int code;
    bool release;
  } cases[] = {
      {404, false},
      {12029, false},
      {200, false},  // the file still open: it cannot be checked
      {503, true},   // out of the component's contract: a failure all the same
  };
  for (const auto& c : cases) {
    FReports.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    TproductInstaller& installer = Installer(kConfig);
    TDebugLines lines;
    installer.StartDownload();
    TFakeDownload::Last().Write(kSetupEnds);
    TFakeDownload::Last().Done(c.code, c.release);
    WaitForOutcome();
    EXPECT_EQ(lines.Count(u"................." + IntToText(c.code)), 1) << c.code;
    EXPECT_EQ(FReports, std::vector<int32_t>{}) << c.code;
    EXPECT_EQ(installer.InstallThread(), nullptr) << c.code;
    EXPECT_EQ(installer.Downloader()->SHA256(), u"") << c.code;
    EXPECT_EQ(Events(1), (std::vector<TEvent>{{"DownloadFail", "0", "0"}})) << c.code;
  }
}

// The setup's digest pinned by the configuration: checked on the closed file before the
// hand-over; anything but a match is a failed download that is never renamed or run.
TEST_F(InstallerTest, PinnedDigest) {
  const std::string good = U8(Sha256Hex(kSetupEnds));
  std::string lower = good;
  for (char& c : lower) c = char(std::tolower(uint8_t(c)));
  const struct {
    std::string pin;
    bool ok;
  } cases[] = {
      {good, true},
      {lower, true},
      {U8(Sha256Hex("something else")), false},
  };
  for (const auto& c : cases) {
    FReports.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    std::filesystem::remove(U8(SetupPath()));
    TproductInstaller& installer = Installer(
        Ini({{"APPInstallURL", "https://files.test/setup.exe"}, {"APPSHA256", c.pin}}), kOneStepMs);
    Download(kSetupEnds);
    EXPECT_EQ(installer.Downloader()->ExpectedSHA256, T(c.pin));
    if (c.ok) {
      WaitForInstall();
      EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80, 100})) << c.pin;
      EXPECT_TRUE(FileExists(SetupPath())) << c.pin;
      EXPECT_EQ(DownloadEvents(3), (std::vector<TEvent>{{"DownloadSucces", "0", "0"}})) << c.pin;
    } else {
      EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40})) << c.pin;
      EXPECT_EQ(installer.InstallThread(), nullptr) << c.pin;
      EXPECT_TRUE(FileExists(installer.SetupFile() + u".temp")) << c.pin;
      EXPECT_FALSE(FileExists(SetupPath())) << c.pin;
      EXPECT_EQ(Events(1), (std::vector<TEvent>{{"DownloadFail", "0", "0"}})) << c.pin;
    }
  }
}

// Only what can be checked is fetched: https, or http with a digest pinned. Any other address,
// or a pin that is no digest, is a failed download at once: nothing fetched or written,
// nothing run, no report.
TEST_F(InstallerTest, SetupAddressMustBeHttpsOrPinned) {
  const std::string pin = U8(Sha256Hex("x"));
  const struct {
    std::string url, pin;
    bool fetched;
  } cases[] = {
      {"https://files.test/a.exe", "", true},
      {"HTTPS://files.test/a.exe", "", true},
      {"http://files.test/a.exe", pin, true},
      {"Http://files.test/a.exe", pin, true},
      {"http://files.test/a.exe", "", false},
      {"http://files.test/a.exe", "not hex", false},
      {"https://files.test/a.exe", pin.substr(0, 63), false},
      {"https://files.test/a.exe", pin + "0", false},
      {"https://files.test/a.exe", pin.substr(0, 63) + "G", false},
      {"ftp://files.test/a.exe", pin, false},
      {"file:///c:/a.exe", "", false},
      {"files.test/a.exe", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    FReports.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    TproductInstaller& installer = Installer(Ini({{"APPInstallURL", c.url}, {"APPSHA256", c.pin}}));
    const std::vector<std::string> before = TempFiles();
    installer.StartDownload();
    const std::string what = c.url + " " + c.pin;
    if (c.fetched) {
      ASSERT_TRUE(TFakeDownload::Last().Started()) << what;
      EXPECT_EQ(U8(TFakeDownload::Last().Component()->URL), c.url) << what;
      EXPECT_EQ(installer.Downloader()->ExpectedSHA256, T(c.pin)) << what;
      continue;
    }
    EXPECT_FALSE(TFakeDownload::Last().Started()) << what;
    EXPECT_EQ(installer.Downloader(), nullptr) << what;
    EXPECT_EQ(TempFiles(), before) << what;
    EXPECT_EQ(Events(1), (std::vector<TEvent>{{"DownloadFail", "0", "0"}})) << what;
    EXPECT_EQ(FReports, std::vector<int32_t>{}) << what;
  }
}

// Names from the network go into folders, a registry key and a command line: anything but a
// plain name gives way to the default everywhere, the caption included.
TEST_F(InstallerTest, UnsafeNamesGiveWayToDefaults) {
  const struct {
    std::string name, exe;
    std::u16string usedName, usedExe;
  } cases[] = {
      {"Fake Product", "fake.exe", u"Fake Product", u"fake.exe"},
      {"..\\..\\Windows", "..\\evil.exe", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
      {"../up", "sub/evil.exe", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
      {"..", "x\" /DIR=\"C:\\", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
      {"a\" /LOG=\"x", "CON", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
      {"C:", "e*.exe", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
      {"NUL", "com3.exe", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
      {"name.", "exe ", u"Tarvelo Downloader", u"exe"},  // blanks around a value are dropped
      {"\"  \"", "\".\"", u"Tarvelo Downloader", u"Tarvelodownloader.exe"},
  };
  for (const auto& c : cases) {
    FReports.clear();
    std::filesystem::remove(U8(SetupPath()) + ".args");
    TproductInstaller& installer = Installer(Ini({{"ProductName", c.name}, {"APPEXE", c.exe}}));
    EXPECT_EQ(installer.GetProductName(), c.usedName) << c.name;
    Download(kSetupEnds);
    WaitForInstall();
    const std::u16string dir = FFolder->Path() + u"Program Files" + kPathDelimiter + c.usedName;
    EXPECT_EQ(installer.InstallDir(), dir) << c.name;
    EXPECT_EQ(installer.GetProductExePath(), dir + kPathDelimiter + c.usedExe) << c.exe;
    const std::vector<std::string> args = SetupArgs();
    ASSERT_EQ(args.size(), 4u) << c.name;
    EXPECT_EQ(args[2], "/DIR=" + U8(dir));
    EXPECT_EQ(args[3], "/LOG=" + U8(LogPath(c.usedName)));
  }
}

TEST_F(InstallerTest, CommandLineAndFolders) {
  TproductInstaller& installer = Installer(kConfig);
  Download(kSetupEnds);
  WaitForInstall();
  const std::u16string dir = FFolder->Path() + u"Program Files/Fake Product";
  const std::u16string log = LogPath(u"Fake Product");
  EXPECT_EQ(installer.InstallDir(), dir);
  EXPECT_EQ(
      installer.InstallThread()->CommandLine(),
      u"\"" + SetupPath() + u"\" /VERYSILENT /NOPAGE /DIR=\"" + dir + u"\" /LOG=\"" + log + u"\"");
  EXPECT_EQ(SetupArgs(), (std::vector<std::string>{"/VERYSILENT", "/NOPAGE", "/DIR=" + U8(dir),
                                                   "/LOG=" + U8(log)}));
  // The log folder is made in the temporary folder; the install folder is the setup's to make.
  EXPECT_TRUE(std::filesystem::is_directory(U8(FFolder->Path()) + "Fake Product"));
  EXPECT_EQ(installer.GetProductExePath(), dir + u"/fake.exe");
}

TEST_F(InstallerTest, NoProgramFolderVariable) {
  unsetenv("PROGRAMFILES");
  TproductInstaller& installer = Installer(kConfig);
  Download(kSetupEnds);
  WaitForInstall();
  EXPECT_EQ(installer.InstallDir(), u"/Fake Product");
}

// A folder that cannot stand quoted in the command line is not passed on in any other form:
// the install fails with ERROR_INVALID_PARAMETER and nothing runs.
TEST_F(InstallerTest, FolderThatCannotBeQuoted) {
  SetEnv("PROGRAMFILES", "/p\" /LOADINF=\"x");
  TproductInstaller& installer = Installer(kConfig);
  Download(kSetupEnds);
  EXPECT_EQ(installer.InstallThread(), nullptr);
  EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80}));
  EXPECT_EQ(Events(2),
            (std::vector<TEvent>{{"DownloadSucces", "0", "0"}, {"InstallFail", "87", "0"}}));
  EXPECT_TRUE(SetupArgs().empty());
}

TEST_F(InstallerTest, LeftoverSetupIsReplaced) {
  WriteWholeFile(SetupPath(), "an older setup");
  Installer(kConfig);
  Download(kSetupEnds);
  WaitForInstall();
  EXPECT_EQ(ReadWholeFile(SetupPath()), kSetupEnds);
  EXPECT_EQ(SetupArgs().size(), 4u);
}

// What runs is the file that was checked, or nothing. Each case changes the temporary folder
// at the hand-over, after the check and before the renames: the install fails with the
// system's error code (or ERROR_DATA_CHECKSUM_ERROR for other content), and neither the
// download nor anything planted runs.
TEST_F(InstallerTest, OnlyTheCheckedSetupRuns) {
  const std::string planted = "#!/bin/sh\n: >\"$0.planted\"\nexit 0\n";
  auto plant = [&](const std::u16string& file) {
    WriteWholeFile(file, planted);
    chmod(U8(file).c_str(), 0755);
  };
  const struct {
    const char* what;
    std::function<void(TproductInstaller&)> change;
    std::string label;
    bool threadRuns;
  } cases[] = {
      {"a file at the GUID name", [&](TproductInstaller& i) { plant(i.SetupFile()); }, "17",
       false},  // EEXIST
      {"other content", [&](TproductInstaller& i) { plant(i.SetupFile() + u".temp"); }, "323",
       true},
      {"the download gone",
       [&](TproductInstaller& i) { std::filesystem::remove(U8(i.SetupFile() + u".temp")); }, "2",
       false},  // ENOENT
      {"a folder at the fixed name",
       [&](TproductInstaller&) { std::filesystem::create_directories(U8(SetupPath()) + "/x"); },
       "21", false},  // EISDIR
  };
  for (const auto& c : cases) {
    FReports.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    std::filesystem::remove_all(U8(SetupPath()));
    for (const auto& entry : std::filesystem::directory_iterator(U8(FFolder->Path()))) {
      if (entry.path().extension() == ".planted") std::filesystem::remove(entry.path());
    }
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    FOnHandOver = [&] { c.change(installer); };
    Download(kSetupEnds);
    EXPECT_EQ(installer.InstallThread() != nullptr, c.threadRuns) << c.what;
    if (installer.InstallThread()) WaitForInstall();
    EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80})) << c.what;
    EXPECT_EQ(installer.Progress(), 80) << c.what;
    EXPECT_EQ(Events(2),
              (std::vector<TEvent>{{"DownloadSucces", "0", "0"}, {"InstallFail", c.label, "0"}}))
        << c.what;
    EXPECT_TRUE(SetupArgs().empty()) << c.what;
    for (const auto& entry : std::filesystem::directory_iterator(U8(FFolder->Path()))) {
      EXPECT_NE(entry.path().extension(), ".planted") << c.what << ": " << entry.path();
    }
  }
}

// No temporary folder: the configuration keeps its defaults without a fetch, and the download
// fails at once, writing nothing anywhere.
TEST_F(InstallerTest, NoTemporaryFolder) {
  setenv("TMPDIR", "relative-temp", 1);
  FakeGet() = {};
  FakeGet().Body = kConfig;
  FInstaller = std::make_unique<TproductInstaller>(u"https://config.test/TarveloDownloader.ini");
  EXPECT_FALSE(FInstaller->LoadConfig());
  EXPECT_TRUE(FakeGet().URLs.empty());
  EXPECT_EQ(FInstaller->GetProductName(), u"Tarvelo Downloader");
  FInstaller->StartDownload();
  EXPECT_FALSE(TFakeDownload::Last().Started());
  EXPECT_EQ(FInstaller->Downloader(), nullptr);
  EXPECT_EQ(Events(1), (std::vector<TEvent>{{"DownloadFail", "0", "0"}}));
  EXPECT_FALSE(std::filesystem::exists("relative-temp"));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

// A setup that outlasts every step keeps the bar at 99 (80 + i/5 for i = 0..99, and 99 again
// at the last step); 100 comes once it has ended, and only then.
TEST_F(InstallerTest, SetupThatOutlastsTheWait) {
  TproductInstaller& installer = Installer(kConfig, 5, 101);
  bool endedAtHundred = false;
  FOnReport = [&] {
    if (FInstaller->Progress() == 100) endedAtHundred = FileExists(SetupPath() + u".ended");
  };
  Download(kSetupRunsThenEnds);
  WaitForInstall();
  std::vector<int32_t> expected = {0, 40, 80};
  for (int i = 0; i <= 100; ++i) expected.push_back(80 + std::min(i, 99) / 5);
  expected.push_back(100);
  EXPECT_EQ(FReports, expected);
  EXPECT_TRUE(endedAtHundred);
  EXPECT_EQ(installer.InstallThread()->Percent(), 100);
  const std::vector<TEvent> events = Events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Action, "InstallComplateCostTime");
  EXPECT_EQ(events[2], (TEvent{"InstallSucces", "<none>", "0"}));
}

// The exit code decides: 0 is a success and 100; any other is "InstallFail" with the code, and
// the bar stays short of 100.
TEST_F(InstallerTest, SetupExitCodeDecides) {
  const struct {
    std::string setup;
    std::vector<int32_t> reports;
    std::vector<TEvent> events;
  } cases[] = {
      {kSetupEnds,
       {0, 40, 80, 100},
       {{"DownloadSucces", "0", "0"},
        {"InstallComplateCostTime", "0", "0"},
        {"InstallSucces", "<none>", "0"}}},
      {kSetupFails, {0, 40, 80}, {{"DownloadSucces", "0", "0"}, {"InstallFail", "3", "0"}}},
  };
  for (const auto& c : cases) {
    FReports.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    TproductInstaller& installer = Installer(kConfig, kOneStepMs, 2401);
    Download(c.setup);
    WaitForInstall();
    EXPECT_EQ(FReports, c.reports);
    EXPECT_EQ(installer.Progress(), c.reports.back());
    EXPECT_EQ(Events(c.events.size()), c.events);
  }
}

// 511 characters fit the buffer; one more is refused whole, as ERROR_INSUFFICIENT_BUFFER.
TEST_F(InstallerTest, CommandLineTooLong) {
  for (const int extra : {0, 1}) {
    FReports.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    std::filesystem::remove(U8(SetupPath()) + ".args");
    // The line without the program folder, to find the folder's length that makes it 511.
    const std::u16string base = u"\"" + SetupPath() +
                                u"\" /VERYSILENT /NOPAGE /DIR=\"/Fake Product\" /LOG=\"" +
                                LogPath(u"Fake Product") + u"\"";
    const size_t folder = 511 - base.size() + extra;
    SetEnv("PROGRAMFILES", "/" + std::string(folder - 1, 'p'));
    TproductInstaller& installer = Installer(kConfig);
    Download(kSetupEnds);
    WaitForInstall();
    EXPECT_EQ(installer.InstallThread()->CommandLine().size(), 511u + extra);
    if (extra == 0) {
      EXPECT_EQ(FReports.back(), 100);
      EXPECT_EQ(SetupArgs().size(), 4u);
    } else {
      EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80}));
      EXPECT_TRUE(SetupArgs().empty());
      EXPECT_EQ(Events(2)[1], (TEvent{"InstallFail", "122", "0"}));
    }
  }
}

// The install thread on its own: a direct run with its reports on the thread itself, the last
// step at 99 while the setup still runs, and 100 after it ended.
TEST_F(InstallerTest, InstallThreadReportsOnItsOwnThread) {
  WriteWholeFile(SetupPath(), kSetupRuns);
  chmod(U8(SetupPath()).c_str(), 0755);
  TInstallThread thread(SetupPath(), Sha256Hex(kSetupRuns), u"\"" + SetupPath() + u"\" /VERYSILENT",
                        1, 4);
  std::vector<int32_t> seen;
  bool onMain = false;
  thread.OnProgress = [&](TObject* Sender) {
    EXPECT_EQ(Sender, &thread);
    onMain |= IsMainThread();
    seen.push_back(thread.Percent());
  };
  thread.Start();
  thread.WaitFor();
  EXPECT_FALSE(onMain);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 33, 66, 99, 100}));
}

// Freed while the thread waits for the main thread to take a report: neither the thread's
// nor the installer's destructor may hang, and the window's handler is not called again.
TEST_F(InstallerTest, FreedWhileAReportWaits) {
  TproductInstaller& installer = Installer(kConfig, 1, 100000);
  Download(kSetupRuns);
  ASSERT_NE(installer.InstallThread(), nullptr);
  // Let the thread come to its first hand-over, then free everything without taking it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (FReports.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    DispatchMainThread(5);
  }
  ASSERT_GE(FReports.size(), 5u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = FReports.size();
  FInstaller.reset();
  EXPECT_EQ(FReports.size(), before);
  // Nothing is left queued that would call into the freed installer.
  DispatchMainThread(50);
  EXPECT_EQ(FReports.size(), before);
}

// Freed while the digest is still to come: the result is dropped, nothing is reported or sent.
TEST_F(InstallerTest, FreedWhileTheDigestIsComputed) {
  Installer(kConfig);
  FInstaller->StartDownload();
  TFakeDownload::Last().Write(kSetupEnds);
  TFakeDownload::Last().Done(200, true);
  FInstaller.reset();
  DispatchMainThread(100);
  EXPECT_EQ(FReports, std::vector<int32_t>{});
  EXPECT_EQ(Events(0), std::vector<TEvent>{});
}

TEST_F(InstallerTest, InstallThreadFreedBeforeItRan) {
  WriteWholeFile(SetupPath(), kSetupRuns);
  chmod(U8(SetupPath()).c_str(), 0755);
  const std::u16string digest = Sha256Hex(kSetupRuns);
  TInstallThread never(SetupPath(), digest, u"\"" + SetupPath() + u"\"");
  std::unique_ptr<TInstallThread> started =
      std::make_unique<TInstallThread>(SetupPath(), digest, u"\"" + SetupPath() + u"\"", 1, 1000);
  int reports = 0;
  started->OnProgress = [&](TObject*) { TThread::Synchronize([&] { ++reports; }); };
  started->Start();
  started.reset();  // at once, whether or not Execute has begun
  // The hand-overs it made ran inside the reset; none is left for later.
  const int taken = reports;
  EXPECT_FALSE(DispatchMainThread(20));
  EXPECT_EQ(reports, taken);
  EXPECT_FALSE(never.Finished());
}

using TStep = TproductInstaller::TFailedStep;

// Fails the first time it runs, beside itself a mark that it did; ends well after that.
const std::string kSetupFailsOnce =
    "#!/bin/sh\n" + kRecordArgs + "[ -e \"$0.once\" ] && exit 0\n: >\"$0.once\"\nexit 5\n";

// Waits for the OnFailed that a failed step has queued, then a moment more for a second one.
bool WaitForFailure(const std::vector<TStep>& failed, size_t count) {
  const bool came = DispatchUntil([&] { return failed.size() >= count; });
  DispatchMainThread(50);
  return came;
}

// Every way a step fails ends in one OnFailed on the main thread, after the step's event was
// sent, with the step that failed; a declined elevation prompt is told apart from a setup that
// happens to exit with the same code.
TEST_F(InstallerTest, EveryFailureRaisesOnFailedOnce) {
  auto refuse = [](uint32_t code) {
    return [code](const std::u16string&, uint32_t& Error) -> std::unique_ptr<TProcess> {
      Error = code;
      return nullptr;
    };
  };
  const struct {
    const char* what;
    std::string ini;
    std::function<void(TproductInstaller&)> arrange;
    // Plays the download; the default plays kSetupEnds to a 200.
    std::function<void()> play;
    TStep step;
    TEvent event;
    bool declined;
  } cases[] = {
      {"refused address",
       Ini({{"APPInstallURL", "http://files.test/a.exe"}}),
       nullptr,
       [] {},
       TStep::Download,
       {"DownloadFail", "0", "0"},
       false},
      {"no temporary folder",
       kConfig,
       [](TproductInstaller&) { setenv("TMPDIR", "relative-temp", 1); },
       [] {},
       TStep::Download,
       {"DownloadFail", "0", "0"},
       false},
      {"404",
       kConfig,
       nullptr,
       [] {
         TFakeDownload::Last().Write("Not Found");
         TFakeDownload::Last().Done(404, false);
       },
       TStep::Download,
       {"DownloadFail", "0", "0"},
       false},
      {"digest mismatch",
       Ini({{"APPInstallURL", "https://files.test/a.exe"}, {"APPSHA256", U8(Sha256Hex("x"))}}),
       nullptr,
       nullptr,
       TStep::Download,
       {"DownloadFail", "0", "0"},
       false},
      // No provider here judges a signature, so a publisher asked for is never found.
      {"publisher asked for",
       kConfig,
       [](TproductInstaller& i) { i.SetupPublisher = u"Fake Maker"; },
       nullptr,
       TStep::Download,
       {"DownloadFail", "0", "0"},
       false},
      {"setup exit code",
       kConfig,
       nullptr,
       [] {
         TFakeDownload::Last().Write(kSetupFails);
         TFakeDownload::Last().Done(200, true);
       },
       TStep::Install,
       {"InstallFail", "3", "0"},
       false},
      {"rename refused",
       kConfig,
       [this](TproductInstaller&) { std::filesystem::create_directories(U8(SetupPath()) + "/x"); },
       nullptr,
       TStep::Install,
       {"InstallFail", "21", "0"},
       false},
      {"folder that cannot be quoted",
       kConfig,
       [](TproductInstaller&) { setenv("PROGRAMFILES", "/p\" /x=\"y", 1); },
       nullptr,
       TStep::Install,
       {"InstallFail", "87", "0"},
       false},
      {"start refused",
       kConfig,
       [&](TproductInstaller& i) { i.SetupStarter.Start = refuse(2); },
       nullptr,
       TStep::Install,
       {"InstallFail", "2", "0"},
       false},
      {"elevation declined",
       kConfig,
       [&](TproductInstaller& i) {
         i.SetupStarter.Start = refuse(740);
         i.SetupStarter.StartElevated = [](const std::u16string&, const std::u16string&,
                                           uint32_t& Error) -> std::unique_ptr<TProcess> {
           Error = 1223;
           return nullptr;
         };
       },
       nullptr,
       TStep::Install,
       {"InstallFail", "1223", "0"},
       true},
      {"setup exits 1223",
       kConfig,
       nullptr,
       [] {
         TFakeDownload::Last().Write("#!/bin/sh\nexit 1223\n");
         TFakeDownload::Last().Done(200, true);
       },
       TStep::Install,
       {"InstallFail", "199", "0"},
       false},  // the low byte of 1223
  };
  for (const auto& c : cases) {
    FReports.clear();
    FFailed.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    std::filesystem::remove_all(U8(SetupPath()));
    setenv("TMPDIR", U8(FFolder->Path()).c_str(), 1);
    SetEnv("PROGRAMFILES", U8(FFolder->Path()) + "Program Files");
    TproductInstaller& installer = Installer(c.ini, kOneStepMs);
    if (c.arrange) c.arrange(installer);
    bool eventFirst = false;
    FOnFailed = [&] {
      EXPECT_EQ(installer.FailedStep(), c.step) << c.what;
      EXPECT_EQ(installer.ElevationDeclined(), c.declined) << c.what;
      FCollector->WaitHits(c.step == TStep::Download ? 1 : 2, kWaitMs);
      for (const TCollectedHit& hit : FCollector->Hits()) {
        eventFirst |= Param(hit, "ea") == c.event.Action && Param(hit, "el") == c.event.Label;
      }
    };
    installer.StartDownload();
    if (TFakeDownload::Last().Started()) {
      if (c.play) {
        c.play();
      } else {
        TFakeDownload::Last().Write(kSetupEnds);
        TFakeDownload::Last().Done(200, true);
      }
    }
    EXPECT_TRUE(WaitForFailure(FFailed, 1)) << c.what;
    EXPECT_EQ(FFailed, std::vector<TStep>{c.step}) << c.what;
    EXPECT_TRUE(eventFirst) << c.what;
    EXPECT_EQ(installer.FailedStep(), c.step) << c.what;
    EXPECT_LE(installer.Progress(), 80) << c.what;
    if (installer.InstallThread()) WaitForInstall();
    const std::vector<TEvent> events = Events(c.step == TStep::Download ? 1 : 2);
    EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end()) << c.what;
    EXPECT_EQ(FFailed.size(), 1u) << c.what;
  }
  std::filesystem::remove_all(U8(SetupPath()));
}

// Retry repeats only the failed step: a download into a new name, from 0; or the same checked
// file run again from 80, with no second transfer, and checked again before it runs. Without a
// failure it does nothing.
TEST_F(InstallerTest, RetryRepeatsTheFailedStep) {
  {
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    installer.Retry();
    EXPECT_FALSE(TFakeDownload::Last().Started());
    EXPECT_EQ(FReports, std::vector<int32_t>{});
  }
  // A failed transfer, then a working one.
  {
    FReports.clear();
    FFailed.clear();
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    Download("Not Found", 404);
    ASSERT_TRUE(WaitForFailure(FFailed, 1));
    const std::u16string first = installer.SetupFile();
    installer.Retry();
    EXPECT_EQ(installer.FailedStep(), TStep::None);
    EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 0}));
    Download(kSetupEnds);
    WaitForInstall();
    EXPECT_NE(installer.SetupFile(), first);
    EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 0, 0, 40, 80, 100}));
    EXPECT_EQ(FFailed.size(), 1u);
    EXPECT_EQ(ReadWholeFile(SetupPath()), kSetupEnds);
    EXPECT_EQ(DownloadEvents(4),
              (std::vector<TEvent>{{"DownloadFail", "0", "0"}, {"DownloadSucces", "0", "0"}}));
    // Retry after a success does nothing.
    installer.Retry();
    DispatchMainThread(50);
    EXPECT_EQ(FReports.size(), 7u);
  }
  // A failing setup run, then the same setup run again, which ends well.
  {
    FReports.clear();
    FFailed.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    std::filesystem::remove(U8(SetupPath()) + ".once");
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    const TFakeDownload download = Download(kSetupFailsOnce);
    WaitForInstall();
    ASSERT_TRUE(WaitForFailure(FFailed, 1));
    EXPECT_EQ(installer.FailedStep(), TStep::Install);
    const std::vector<std::string> args = SetupArgs();
    std::filesystem::remove(U8(SetupPath()) + ".args");
    installer.Retry();
    EXPECT_EQ(installer.FailedStep(), TStep::None);
    WaitForInstall();
    EXPECT_EQ(TFakeDownload::Last().Component(), download.Component());
    EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80, 80, 100}));
    EXPECT_EQ(SetupArgs(), args);
    EXPECT_EQ(FFailed, std::vector<TStep>{TStep::Install});
    EXPECT_EQ(Events(4), (std::vector<TEvent>{{"DownloadSucces", "0", "0"},
                                              {"InstallComplateCostTime", "0", "0"},
                                              {"InstallFail", "5", "0"},
                                              {"InstallSucces", "<none>", "0"}}));
  }
  // The renames refused, then done on the retry, each once.
  {
    FReports.clear();
    FFailed.clear();
    std::filesystem::remove_all(U8(SetupPath()));
    std::filesystem::create_directories(U8(SetupPath()) + "/x");
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    Download(kSetupEnds);
    ASSERT_TRUE(WaitForFailure(FFailed, 1));
    EXPECT_EQ(installer.InstallThread(), nullptr);
    EXPECT_TRUE(FileExists(installer.SetupFile()));
    std::filesystem::remove_all(U8(SetupPath()));
    installer.Retry();
    WaitForInstall();
    EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80, 80, 100}));
    EXPECT_EQ(ReadWholeFile(SetupPath()), kSetupEnds);
  }
  // The file changed between the runs: the retry runs nothing.
  {
    FReports.clear();
    FFailed.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    Download(kSetupFails);
    WaitForInstall();
    ASSERT_TRUE(WaitForFailure(FFailed, 1));
    WriteWholeFile(SetupPath(), kSetupEnds);
    std::filesystem::remove(U8(SetupPath()) + ".args");
    installer.Retry();
    WaitForInstall();
    ASSERT_TRUE(WaitForFailure(FFailed, 2));
    EXPECT_EQ(FFailed, (std::vector<TStep>{TStep::Install, TStep::Install}));
    EXPECT_TRUE(SetupArgs().empty());
    EXPECT_EQ(Events(3), (std::vector<TEvent>{{"DownloadSucces", "0", "0"},
                                              {"InstallFail", "3", "0"},
                                              {"InstallFail", "323", "0"}}));
  }
}

// A setup that asks for elevation goes through the shell's way with its file and the rest of
// the command line, and its exit code counts; any other refusal does not go there.
TEST_F(InstallerTest, SetupAskingForElevation) {
  const struct {
    uint32_t refusal;
    std::string setup;
    bool elevated;
    std::vector<int32_t> reports;
    TEvent last;
  } cases[] = {
      {740, kSetupEnds, true, {0, 40, 80, 100}, {"InstallSucces", "<none>", "0"}},
      {740, kSetupFails, true, {0, 40, 80}, {"InstallFail", "3", "0"}},
      {5, kSetupEnds, false, {0, 40, 80}, {"InstallFail", "5", "0"}},
  };
  for (const auto& c : cases) {
    FReports.clear();
    FFailed.clear();
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
    std::filesystem::remove(U8(SetupPath()) + ".args");
    TproductInstaller& installer = Installer(kConfig, kOneStepMs);
    std::u16string file, arguments;
    installer.SetupStarter.Start = [&](const std::u16string&, uint32_t& Error) {
      Error = c.refusal;
      return std::unique_ptr<TProcess>();
    };
    installer.SetupStarter.StartElevated = [&](const std::u16string& File,
                                               const std::u16string& Arguments, uint32_t& Error) {
      file = File;
      arguments = Arguments;
      return TProcess::Create(u"\"" + File + u"\" " + Arguments, Error);
    };
    Download(c.setup);
    WaitForInstall();
    const std::u16string line = installer.InstallThread()->CommandLine();
    EXPECT_EQ(FReports, c.reports) << c.refusal;
    const std::vector<TEvent> events = Events(c.reports.back() == 100 ? 3 : 2);
    EXPECT_EQ(events.back(), c.last) << c.refusal;
    if (!c.elevated) {
      EXPECT_EQ(file, u"");
      EXPECT_TRUE(SetupArgs().empty());
      continue;
    }
    EXPECT_EQ(file, SetupPath());
    EXPECT_EQ(u"\"" + file + u"\" " + arguments, line);
    EXPECT_EQ(SetupArgs().size(), 4u);
    EXPECT_FALSE(installer.ElevationDeclined());
  }
}

// New threads of this process cannot be made while it lives: a default stack size that no
// address space can hold.
class TNoThreads {
 public:
  TNoThreads() {
    pthread_getattr_default_np(&FSaved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~TNoThreads() {
    pthread_setattr_default_np(&FSaved);
    pthread_attr_destroy(&FSaved);
  }

 private:
  pthread_attr_t FSaved;
};

// No thread for the install's wait: an install failure like the others, nothing run, and a
// retry once threads can be made again runs the setup.
TEST_F(InstallerTest, NoThreadForTheInstall) {
  TproductInstaller& installer = Installer(kConfig, kOneStepMs);
  std::optional<TNoThreads> noThreads;
  FOnHandOver = [&] { noThreads.emplace(); };
  Download(kSetupEnds);
  noThreads.reset();
  ASSERT_TRUE(WaitForFailure(FFailed, 1));
  EXPECT_EQ(FFailed, std::vector<TStep>{TStep::Install});
  EXPECT_EQ(installer.Progress(), 80);
  EXPECT_TRUE(SetupArgs().empty());
  installer.Retry();
  WaitForInstall();
  EXPECT_EQ(FReports, (std::vector<int32_t>{0, 40, 80, 80, 100}));
  EXPECT_EQ(SetupArgs().size(), 4u);
}

}  // namespace
