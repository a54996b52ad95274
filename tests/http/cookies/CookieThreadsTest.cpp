// The process-wide store under many threads at once, as the upload threads use it. This is the
// only test of the program that touches CookieManager(), so its threads make the first call.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http/CookieMgr.h"
#include "platform/os/Text.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;

// Prefix and number, appended (a literal in front of a temporary string draws a false
// -Wrestrict alarm from the i686 GCC 12).
std::u16string Named(std::u16string_view prefix, int n) {
  std::u16string name(prefix);
  name += IntToText(n);
  return name;
}

std::u16string OwnHost(int t) { return Named(u"t", t) + u".shared.test"; }

// Each part of a Cookie value must be one whole name=value that some thread set.
bool WellFormed(const std::u16string& cookies) {
  size_t start = 0;
  while (start <= cookies.size()) {
    size_t end = cookies.find(u"; ", start);
    if (end == std::u16string::npos) end = cookies.size();
    const std::u16string part = cookies.substr(start, end - start);
    const size_t eq = part.find(u'=');
    if (eq == std::u16string::npos || eq == 0 || eq + 1 == part.size()) return false;
    int32_t number;
    if (!TryStrToInt(part.substr(eq + 1), number) || number < 0 || number >= kRounds) {
      return false;
    }
    start = end + 2;
  }
  return true;
}

TEST(CookieThreads, ManyThreadsSetAndReadOneStore) {
  std::latch start(kThreads);
  std::vector<TCookieManager*> seen(kThreads);
  std::vector<int> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      TCookieManager& store = CookieManager();
      seen[t] = &store;
      const std::u16string host = OwnHost(t);
      for (int r = 0; r < kRounds; ++r) {
        const std::u16string round = IntToText(r);
        store.SetCookie(host, u"own=" + round + u"; path=/");
        store.SetCookie(host, Named(u"s", t) + u"=" + round + u"; domain=shared.test");
        store.SetCookie(host, Named(u"gone", t) + u"=1; domain=.shared.test; expires=" +
                                  u"Thu, 01 Jan 1970 00:00:00 GMT");
        const std::u16string mine = store.GetCookies(host, u"/", false);
        // Only this thread writes its own host's cookie, so the latest round must show.
        if (!mine.ends_with(u"own=" + round) || !WellFormed(mine)) ++faults[t];
        if (!WellFormed(store.GetCookies(u"shared.test", u"/x", true))) ++faults[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " got another store";
    EXPECT_EQ(faults[t], 0) << "thread " << t;
  }
  TCookieManager& store = CookieManager();
  EXPECT_EQ(&store, seen[0]);

  // Threads made their shared cookies in no set order; the latest round of each must show.
  const std::u16string shared = store.GetCookies(u"shared.test", u"/", false);
  std::vector<std::u16string> parts;
  for (size_t start = 0; start < shared.size();) {
    const size_t end = std::min(shared.find(u"; ", start), shared.size());
    parts.push_back(shared.substr(start, end - start));
    start = end + 2;
  }
  std::sort(parts.begin(), parts.end());
  std::vector<std::u16string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back(Named(u"s", t) + Named(u"=", kRounds - 1));
  }
  EXPECT_EQ(parts, expected) << TextToUtf8(shared);
  // The key "shared.test" sorts before every "tN.shared.test"; ".shared.test" sorts first and
  // holds only expired cookies.
  EXPECT_EQ(TextToUtf8(store.GetCookies(OwnHost(3), u"/", false)),
            TextToUtf8(shared + Named(u"; own=", kRounds - 1)));
  ASSERT_TRUE(store.FindDomain(u".shared.test").has_value());
  EXPECT_EQ(store.FindDomain(u".shared.test")->Count(), 0);
}

// One store that readers and writers use while other threads clear it and drop its expired
// cookies: what a reader has from the store must stay valid whatever the others do.
TEST(CookieThreads, ClearAndDeleteExpiredBesideReadersAndWriters) {
  constexpr int kReaders = 4, kCleaners = 2, kChurn = 200;
  TCookieManager store;
  std::latch start(kReaders + kCleaners);
  std::vector<int> faults(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::u16string host = OwnHost(t);
      for (int r = 0; r < kChurn; ++r) {
        store.SetCookie(host, u"a=" + IntToText(r));
        store.SetCookie(host, u"gone=1; expires=Thu, 01 Jan 1970 00:00:00 GMT");
        if (const std::optional<TCookieCollection> cookies = store.FindDomain(host)) {
          for (int32_t i = 0; i < cookies->Count(); ++i) {
            if (cookies->Items(i)->Domain != host) ++faults[t];
          }
        }
        store.FindOrAddCookie(host, u"b", [&](TCookie& cookie) { cookie.Value = IntToText(r); });
        for (int32_t k = 0; k < store.Count(); ++k) {
          if (const std::optional<TCookieCollection> cookies = store.Collections(k)) {
            for (int32_t i = 0; i < cookies->Count(); ++i) {
              if (cookies->Items(i)->Name.empty()) ++faults[t];
            }
          }
        }
        for (TCookiesEnumerator it = store.GetEnumerator(); it.MoveNext();) {
          for (TCookieEnumerator c = it.Current()->GetEnumerator(); c.MoveNext();) {
            if (c.Current()->Value.empty() || !c.Current()->Domain.ends_with(u".shared.test")) {
              ++faults[t];
            }
          }
        }
        // Empty when a clear came between.
        const std::u16string mine = store.GetCookies(host, u"/", false);
        if (!mine.empty() && !WellFormed(mine)) ++faults[t];
      }
    });
  }
  for (int t = 0; t < kCleaners; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kChurn; ++r) {
        store.DeleteExpired();
        store.Clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
