// The carried libraries: written out from the program's own resources, and loaded only when
// the file holds exactly those bytes. This program carries a small library as "CARRIED".
#include <gtest/gtest.h>

#include <string>

#include "app/CarriedLibrary.h"
#include "tests/os/TestFolder.h"

namespace {

std::string CarriedBytes() {
  HRSRC info = FindResourceW(nullptr, L"CARRIED", reinterpret_cast<LPCWSTR>(RT_RCDATA));
  const void* bytes = LockResource(LoadResource(nullptr, info));
  return std::string(static_cast<const char*>(bytes), SizeofResource(nullptr, info));
}

// Holds a file open as another program would that reads it (or has the library loaded):
// others may read it, nobody may write it.
class TReader {
 public:
  explicit TReader(const std::u16string& FileName)
      : FHandle(CreateFileW(WideZ(FileName), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr)) {}
  ~TReader() { CloseHandle(FHandle); }
  bool Holds() const { return FHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE FHandle;
};

int CallCarried(HMODULE library) {
  auto fn = reinterpret_cast<int (*)()>(
      reinterpret_cast<void*>(GetProcAddress(library, "CarriedTestValue")));
  return fn ? fn() : -1;
}

TEST(CarriedLibrary, ExtractWritesTheResourceOverWhatWasThere) {
  TTestFolder dir;
  const std::u16string file = dir / u"carried.dll";
  WriteWholeFile(file, CarriedBytes() + "a longer file than the resource");
  // Names match without regard to case.
  ASSERT_TRUE(ExtractResourceToFile(u"carried", file));
  EXPECT_EQ(ReadWholeFile(file), CarriedBytes());
}

TEST(CarriedLibrary, ExtractFailsQuietlyWithoutTheResourceOrWhenTheFileIsInUse) {
  TTestFolder dir;
  EXPECT_FALSE(ExtractResourceToFile(u"NOSUCH", dir / u"none.dll"));
  EXPECT_FALSE(FileExists(dir / u"none.dll"));

  const std::u16string file = dir / u"held.dll";
  WriteWholeFile(file, "an older copy");
  TReader reader(file);
  ASSERT_TRUE(reader.Holds());
  EXPECT_FALSE(ExtractResourceToFile(u"CARRIED", file));
  EXPECT_EQ(ReadWholeFile(file), "an older copy");
}

TEST(CarriedLibrary, LoadsTheCarriedCopyEvenWhileAnotherReaderHoldsIt) {
  TTestFolder dir;
  const std::u16string file = dir / u"carried-held.dll";
  ASSERT_TRUE(ExtractResourceToFile(u"CARRIED", file));
  TReader reader(file);
  ASSERT_TRUE(reader.Holds());
  ASSERT_FALSE(ExtractResourceToFile(u"CARRIED", file));  // as at a second start
  HMODULE library = LoadCarriedLibrary(u"CARRIED", file);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(CallCarried(library), 4711);
  FreeLibrary(library);
}

TEST(CarriedLibrary, NeverLoadsAFileThatIsNotTheCarriedCopy) {
  TTestFolder dir;
  std::string changed = CarriedBytes();
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* what;
    const char16_t* resource;
    std::string bytes;
  };
  const Case cases[] = {
      {"one byte changed", u"CARRIED", changed},
      {"bytes appended", u"CARRIED", CarriedBytes() + "x"},
      {"cut short", u"CARRIED", CarriedBytes().substr(0, CarriedBytes().size() - 1)},
      // What a build without the resources finds: a library someone left there.
      {"no resource", u"NOSUCH", CarriedBytes()},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::u16string file = dir / (u"planted" + IntToText(++n) + u".dll");
    WriteWholeFile(file, c.bytes);
    HMODULE library = LoadCarriedLibrary(c.resource, file);
    EXPECT_EQ(library, nullptr) << c.what;
    if (library) FreeLibrary(library);
  }
  EXPECT_EQ(LoadCarriedLibrary(u"CARRIED", dir / u"missing.dll"), nullptr);
}

}  // namespace
