// The guard's decision on what CreateMutexW really gives for a mutex that this user may open,
// one that is there already, one whose maker gave no access to it, and one that cannot be
// made at all.
#include <gtest/gtest.h>

#include <string>

#include "app/SingleInstance.h"

namespace {

std::wstring TestName(const wchar_t* what) {
  return L"tarvelo-guard-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + what;
}

struct TCreated {
  HANDLE Mutex;
  DWORD Error;
};

TCreated Create(const std::wstring& name, SECURITY_ATTRIBUTES* attributes = nullptr) {
  SetLastError(0);
  HANDLE mutex = CreateMutexW(attributes, FALSE, name.c_str());
  return {mutex, GetLastError()};
}

TEST(SingleInstance, DecisionOnWhatTheSystemGives) {
  const std::wstring open = TestName(L"open");
  const TCreated first = Create(open);
  ASSERT_NE(first.Mutex, nullptr);
  const TCreated second = Create(open);
  ASSERT_NE(second.Mutex, nullptr);
  EXPECT_EQ(second.Error, DWORD(ERROR_ALREADY_EXISTS));

  // A mutex whose maker set an empty access list, as an elevated copy's is to an ordinary
  // user: opening it again fails with access denied.
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ACL acl;
  ASSERT_TRUE(InitializeAcl(&acl, sizeof(acl), ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE));
  SECURITY_ATTRIBUTES locked{sizeof(locked), &descriptor, FALSE};
  const std::wstring closed = TestName(L"closed");
  const TCreated maker = Create(closed, &locked);
  ASSERT_NE(maker.Mutex, nullptr);
  const TCreated denied = Create(closed);

  // A name in a namespace that does not exist cannot be made at all.
  const TCreated failed = Create(L"NoSuchNamespace\\" + open);
  ASSERT_EQ(failed.Mutex, nullptr);
  EXPECT_NE(failed.Error, DWORD(ERROR_ACCESS_DENIED));

  const struct {
    const char* what;
    TCreated created;
    bool another;
  } cases[] = {
      {"made here", first, false},
      {"there already", second, true},
      {"no access to it", denied, true},
      {"cannot be made", failed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnotherInstanceHolds(c.created.Mutex, c.created.Error), c.another)
        << c.what << ": handle " << c.created.Mutex << ", error " << c.created.Error;
  }
  EXPECT_EQ(denied.Mutex, nullptr) << "the system opened a mutex without access to it";
  EXPECT_EQ(denied.Error, DWORD(ERROR_ACCESS_DENIED));
  for (HANDLE h : {first.Mutex, second.Mutex, maker.Mutex, denied.Mutex}) {
    if (h) CloseHandle(h);
  }
}

}  // namespace
