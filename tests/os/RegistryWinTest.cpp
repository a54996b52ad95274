#include <gtest/gtest.h>

#include "platform/os/Guid.h"
#include "platform/os/Registry.h"
#include "platform/os/Text.h"
#include "platform/os/Win.h"

namespace {

// A key of this test's own below HKLM\SOFTWARE, deleted again at the end.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TGuid guid;
    ASSERT_TRUE(CreateGuid(guid));
    FPath = u"SOFTWARE\\TarveloRegistryTest" + GuidToString(guid);
    // KEY_WOW64_32KEY selects the 32-bit view on 64-bit Windows, and TearDown has to name the same
    // view to find the key again.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, WideZ(FPath), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &FKey, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp; FKey is then still null and no key was
    // made.
    if (!FKey) return;
    RegCloseKey(FKey);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, WideZ(FPath), KEY_WOW64_32KEY, 0);
  }
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(FKey, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  std::u16string FPath;
  HKEY FKey = nullptr;
};

TEST_F(RegistryTest, StringValues) {
  const wchar_t location[] = L"C:\\Program Files\\Tarvelo Downloader\\";
  Set(L"InstallLocation", REG_SZ, location, sizeof location);
  SetEnvironmentVariableW(L"TARVELO_REGISTRY_TEST", L"C:\\Expanded");
  const wchar_t expand[] = L"%TARVELO_REGISTRY_TEST%\\X\\%TARVELO_NO_SUCH_VARIABLE%";
  Set(L"Expand", REG_EXPAND_SZ, expand, sizeof expand);
  // A REG_SZ value is text as it stands, variables and all.
  Set(L"NotExpand", REG_SZ, expand, sizeof expand);
  // Longer once expanded than the first guess at the room it needs.
  const std::u16string longExpand = u"%TARVELO_REGISTRY_TEST%" + std::u16string(2000, u'e');
  Set(L"LongExpand", REG_EXPAND_SZ, longExpand.c_str(), (longExpand.size() + 1) * sizeof(char16_t));
  // Stored without its terminator, as a careless writer may leave it.
  const wchar_t bare[] = L"bare";
  Set(L"Bare", REG_SZ, bare, 4 * sizeof(wchar_t));
  const std::u16string longText(3000, u'L');
  Set(L"Long", REG_SZ, longText.c_str(), (longText.size() + 1) * sizeof(char16_t));
  Set(L"Empty", REG_SZ, L"", sizeof(wchar_t));
  const DWORD number = 42;
  Set(L"Number", REG_DWORD, &number, sizeof number);

  struct Case {
    const char16_t* name;
    std::u16string expected;
  } cases[] = {
      {u"InstallLocation", u"C:\\Program Files\\Tarvelo Downloader\\"},
      {u"installlocation", u"C:\\Program Files\\Tarvelo Downloader\\"},
      {u"Expand", u"C:\\Expanded\\X\\%TARVELO_NO_SUCH_VARIABLE%"},
      {u"NotExpand", u"%TARVELO_REGISTRY_TEST%\\X\\%TARVELO_NO_SUCH_VARIABLE%"},
      {u"LongExpand", u"C:\\Expanded" + std::u16string(2000, u'e')},
      {u"Bare", u"bare"},
      {u"Long", longText},
      {u"Empty", u""},
      {u"Number", u""},   // not a string
      {u"Missing", u""},  // the key opens all the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.name));
    std::u16string value = u"stale";
    EXPECT_TRUE(ReadLocalMachineString(FPath, c.name, value));
    EXPECT_EQ(TextToUtf8(value), TextToUtf8(c.expected));
  }
  SetEnvironmentVariableW(L"TARVELO_REGISTRY_TEST", nullptr);
}

TEST_F(RegistryTest, MissingKeyIsNeverCreated) {
  // The parent exists, so an open that creates keys would succeed here and be noticed below.
  const std::u16string missing = FPath + u"\\Tarvelo Downloader_is1";
  std::u16string value = u"stale";
  EXPECT_FALSE(ReadLocalMachineString(missing, u"InstallLocation", value));
  EXPECT_EQ(TextToUtf8(value), "");
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideZ(missing), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
