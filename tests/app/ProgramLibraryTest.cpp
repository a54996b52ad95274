// Our own library is loaded from the program's folder by its full path: one that is missing
// there is not looked for in the current folder, where a bare name would find a planted copy.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/DynamicLibrary.h"
#include "platform/os/Win.h"
#include "tests/os/TestFolder.h"

namespace {

std::u16string ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string text(reinterpret_cast<const char16_t*>(path), n);
  return text.substr(0, text.find_last_of(u'\\') + 1);
}

TEST(ProgramLibrary, OnlyFromTheProgramsFolder) {
  // The test's library, beside this program, loads.
  TLibraryHandle beside = LoadProgramLibrary(u"carried_test_lib.dll");
  EXPECT_NE(beside, nullptr);
  FreeSharedLibrary(beside);

  // A copy under a name that is not beside the program, in the current folder.
  TTestFolder dir;
  ASSERT_TRUE(CopyFileW(WideZ(ProgramFolder() + u"carried_test_lib.dll"),
                        WideZ(dir / u"PlantedOnly.dll"), FALSE));
  wchar_t previous[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(WideZ(dir.Path())));
  TLibraryHandle planted = LoadProgramLibrary(u"PlantedOnly.dll");
  // The bare name, as the engine was loaded before, finds it there: the case above is real.
  TLibraryHandle byName = LoadSharedLibrary(u"PlantedOnly.dll");
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(planted, nullptr) << "the copy in the current folder was loaded";
  EXPECT_NE(byName, nullptr);
  FreeSharedLibrary(planted);
  FreeSharedLibrary(byName);
}

}  // namespace
