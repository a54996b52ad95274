// The internet components against a real nginx over HTTPS (tests/http/nginx/with-nginx), and
// through a real proxy that the user's Internet Settings name (tests/transport/with-proxies).
// Each runs in a Wine prefix of its own: the test CA's trust and the proxy settings stay there.
#include <gtest/gtest.h>

#include <windows.h>

#include <winhttp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/inet/HttpGet.h"
#include "tests/inet/DownloadHarness.h"
#include "tests/support/TestTrust.h"

namespace {

const auto* const kMainThread = ::testing::AddGlobalTestEnvironment(new TMainThreadEnvironment);

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ReadFile(const std::string& linuxPath) {
  std::ifstream in(TestFilePath(linuxPath), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of its own in nginx's document root, large enough for five parts.
std::string ServeFile(const std::string& name, size_t size) {
  const std::string body = TestBytes(size, 777);
  std::ofstream(TestFilePath(Env("TARVELO_NGINX_ROOT") + "/" + name), std::ios::binary) << body;
  return body;
}

std::u16string HttpsUrl(const std::string& path) {
  return u"https://localhost:" + AsciiToText(Env("TARVELO_NGINX_TLS_PORT")) + AsciiToText(path);
}

TDownloadRun Download(const std::u16string& url) {
  TDownloadRun run;
  TMultipartHttpDownloader d;
  d.PartCount = 5;
  d.URL = url;
  Attach(d, run);
  d.Start();
  RunUntilDone(run);
  return run;
}

// How many 206 answers nginx logged for the path.
int RangeAnswers(const std::string& path) {
  const std::string log = ReadFile(Env("TARVELO_NGINX_ACCESS_LOG"));
  const std::string needle = "GET \"" + path + "\" 206 ";
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TARVELO_NGINX_TLS_PORT").empty()) GTEST_SKIP() << "run under with-nginx";
  }
};

TEST_F(Https, AnUntrustedCertificateFails) {
  // The prefix trusts the host's store only: the run's own CA is unknown to it.
  ASSERT_EQ(SetTestCATrusted(false), "") << "the prefix must start without the test CA";
  ServeFile("untrusted.bin", 300000);
  const TDownloadRun run = Download(HttpsUrl("/untrusted.bin"));
  EXPECT_TRUE(run.Code == ERROR_WINHTTP_SECURE_FAILURE ||
              run.Code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
      << run.Code;
  ExpectOutcome(run, "", run.Code);
  TMemoryStream stream;
  TMyHttpCli cli;
  cli.URL = HttpsUrl("/text.txt");
  cli.RcvdStream = &stream;
  try {
    cli.Get();
    ADD_FAILURE() << "no error";
  } catch (const EHttpException& e) {
    EXPECT_TRUE(e.ErrorCode == ERROR_WINHTTP_SECURE_FAILURE ||
                e.ErrorCode == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
        << e.ErrorCode;
  }
  EXPECT_TRUE(stream.Bytes().empty());
}

TEST_F(Https, FiveRangesAndTheSimpleGet) {
  TTestTrust trust;
  ASSERT_EQ(trust.Failure(), "");
  const std::string body = ServeFile("five.bin", 3000000);
  const TDownloadRun run = Download(HttpsUrl("/five.bin"));
  ExpectOutcome(run, body, 200);
  EXPECT_GE(RangeAnswers("/five.bin"), 5) << "the first request and four more parts";

  TMemoryStream stream;
  TMyHttpCli cli;
  cli.URL = HttpsUrl("/redirect");  // 302 to /text.txt
  cli.RcvdStream = &stream;
  cli.Get();
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(stream.Bytes() == ReadFile(Env("TARVELO_NGINX_ROOT") + "/text.txt"));
}

// The user's proxy as Internet Settings keep it, set for the test and taken out again.
class TUserProxy {
 public:
  explicit TUserProxy(const std::u16string& server) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &FKey, nullptr);
    const DWORD on = 1;
    RegSetValueExW(FKey, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                   sizeof(on));
    RegSetValueExW(FKey, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   DWORD((server.size() + 1) * 2));
  }
  ~TUserProxy() {
    RegDeleteValueW(FKey, L"ProxyEnable");
    RegDeleteValueW(FKey, L"ProxyServer");
    RegCloseKey(FKey);
  }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  HKEY FKey = nullptr;
};

// CONNECT requests tinyproxy logged for the host and port.
int Connects(const std::string& target) {
  const std::string log = ReadFile(Env("TARVELO_TINYPROXY_LOG"));
  const std::string needle = "CONNECT " + target;
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

TEST(Proxy, TheUsersProxyCarriesTheGetAndTheFiveRanges) {
  if (Env("TARVELO_HTTP_PROXY_PORT").empty() || Env("TARVELO_NGINX_TLS_PORT").empty())
    GTEST_SKIP() << "run under with-proxies and with-nginx";
  TTestTrust trust;
  ASSERT_EQ(trust.Failure(), "");
  TUserProxy proxy(u"127.0.0.1:" + AsciiToText(Env("TARVELO_HTTP_PROXY_PORT")));
  const std::string target = "localhost:" + Env("TARVELO_NGINX_TLS_PORT");
  const int before = Connects(target);

  TMemoryStream stream;
  TMyHttpCli cli;
  cli.URL = HttpsUrl("/text.txt");
  cli.RcvdStream = &stream;
  cli.Get();
  EXPECT_TRUE(stream.Bytes() == ReadFile(Env("TARVELO_NGINX_ROOT") + "/text.txt"));
  const int afterGet = Connects(target);
  EXPECT_GE(afterGet, before + 1);

  const std::string body = ServeFile("proxied.bin", 3000000);
  const TDownloadRun run = Download(HttpsUrl("/proxied.bin"));
  ExpectOutcome(run, body, 200);
  // Five parallel tunnels at least, the first request's among them.
  EXPECT_GE(Connects(target), afterGet + 5);
}

}  // namespace
