/*
 * Drives a cookie store through its public calls: header texts go in for one host, and the Cookie
 * text for a later request is compared with what may be sent. Most rules are rows of a table that
 * Check plays, each row on a fresh store, so no row depends on another. Tests about keys, counts,
 * expiry, copies and locking build their own TCookieManager, because they must look inside it
 * between calls. There the order of calls matters, since a request also drops expired cookies. The
 * tests share nothing but the constants and helpers below.
 */
#include "net/http/CookieMgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/InternetDate.h"
#include "platform/os/Text.h"

namespace {

// D is a registrable domain; W and S are hosts under it; O merely begins with D and E merely
// ends with it.
const std::u16string D = u"example.com";
const std::u16string W = u"w.example.com";
const std::u16string S = u"s.example.com";
const std::u16string O = u"example.com.other.net";
const std::u16string E = u"badexample.com";
const std::u16string X = u"x.w.example.com";  // below W
// Sorts between ".example.com" and "Example.com" when case is ignored, which the key order test
// needs.
const std::u16string A = u"a.example.com";
// Has dots like a domain name, so a plain suffix rule would take "0.0.1" for its parent.
const std::u16string IP = u"10.0.0.1";
// Has no dot, so it is the counterpart to "com": a domain without a dot is refused for W but
// accepted when it is the host itself.
const std::u16string L = u"localhost";

// No clock is handed to the store, so this date and the next must lie on either side of the day of
// the run.
const std::u16string kPast = u"Thu, 01 Jan 1970 00:00:00 GMT";
const std::u16string kFuture = u"Wed, 01 Jan 2098 00:00:00 GMT";

// Prefix and number, appended (a literal in front of a temporary string draws a false
// -Wrestrict alarm from the i686 GCC 12).
std::u16string Named(std::u16string_view prefix, int n) {
  std::u16string name(prefix);
  name += IntToText(n);
  return name;
}

// A std::u16string cannot be streamed into a gtest message, and UTF-8 keeps a failed comparison
// readable.
std::string Show(const std::u16string& text) { return TextToUtf8(text); }

// A change for FindOrAddCookie. The value is copied in as a string: a literal assigned inside
// the callback draws a false -Wrestrict alarm from the i686 GCC 12.
std::function<void(TCookie&)> SetValue(const std::u16string& value) {
  // Callers pass temporaries, as in SetValue(u"1"), so capturing by reference would leave the
  // returned function with a dangling string.
  return [value](TCookie& cookie) { cookie.Value = value; };
}

// Whether another thread could take the store's lock just now.
bool FreeForOthers(const TCookieManager& store) {
  bool free = false;
  // The lock is a recursive mutex, so try_lock on the calling thread would succeed even while that
  // thread holds it. Only a second thread gives a true answer, and it must unlock what it took.
  // The join makes the write to free complete before it is read.
  std::thread([&] {
    if (store.Lock().try_lock()) {
      free = true;
      store.Lock().unlock();
    }
  }).join();
  return free;
}

// Headers set in order from one host, then one request.
struct Exchange {
  const char* what;
  std::u16string from;
  std::vector<std::u16string> headers;
  // The host asked and the request target, which may carry a query.
  std::u16string to, target;
  bool secure;
  // Empty when no cookie may be sent.
  std::u16string expected;
};

// Plays each row on its own store. The label is added to both expectations because a failure would
// otherwise name only this function and not the row.
void Check(const std::vector<Exchange>& cases) {
  for (const Exchange& c : cases) {
    TCookieManager store;
    for (const std::u16string& header : c.headers) {
      // True is expected even when the header is refused, as for domain=com, so the result does
      // not tell whether a cookie was stored. Only the request below shows that.
      EXPECT_TRUE(store.SetCookie(c.from, header)) << c.what;
    }
    EXPECT_EQ(Show(store.GetCookies(c.to, c.target, c.secure)), Show(c.expected)) << c.what;
  }
}

// Without a domain attribute a cookie goes back to its own host only. With one, it covers that
// domain and the hosts below it, matched at a dot: w.example.com ends in ".example.com" and is
// covered, while badexample.com ends in "example.com" without the dot and is not.
TEST(CookieDomain, SentOnlyToHostsTheCookieCovers) {
  const std::u16string sid = u"sid=42; path=/";
  const std::u16string dotD = u"a=1; domain=.example.com; path=/";
  // A domain that does not cover the sending host drops the whole cookie. It does not fall back to
  // a host-only one, which is why the other.net cookie is also asked for at other.net. Ports are
  // ignored on both sides, and the colons inside a bracketed IPv6 address must not be taken for
  // one.
  Check({
      {"stored under the host", W, {sid}, W, u"/index", false, u"sid=42"},
      {"not to the parent domain", W, {sid}, D, u"/index", false, u""},
      {"a host-only cookie skips sub-hosts", W, {sid}, X, u"/", false, u""},
      {"nor to a sibling", W, {sid}, S, u"/", false, u""},
      {"domain .D to W", W, {dotD}, W, u"/", false, u"a=1"},
      {"domain .D to S", W, {dotD}, S, u"/", false, u"a=1"},
      {"domain .D to D", W, {dotD}, D, u"/", false, u"a=1"},
      {"domain .D not to O", W, {dotD}, O, u"/", false, u""},
      {"domain .D not to E", W, {dotD}, E, u"/", false, u""},
      {"domain D without dot", W, {u"a=1; domain=example.com"}, S, u"/", false, u"a=1"},
      {"domain W to a sub-host", W, {u"a=1; domain=w.example.com"}, X, u"/", false, u"a=1"},
      {"set from outside D", u"other.net", {dotD}, D, u"/", false, u""},
      {"set from outside D, asked there", u"other.net", {dotD}, u"other.net", u"/", false, u""},
      {"set from E", E, {dotD}, E, u"/", false, u""},
      {"domain below the host", W, {u"a=1; domain=x.w.example.com"}, X, u"/", false, u""},
      {"port on set", W + u":8080", {u"a=1"}, W, u"/", false, u"a=1"},
      {"port on get", W, {u"a=1"}, W + u":443", u"/", false, u"a=1"},
      {"case ignored", u"W.Example.COM", {u"a=1; domain=.EXAMPLE.com"}, S, u"/", false, u"a=1"},
      {"a top-level domain is refused", W, {u"a=1; domain=com"}, u"other.com", u"/", false, u""},
      {"nor with a dot", W, {u"a=1; domain=.com"}, W, u"/", false, u""},
      {"one-label host", L + u":80", {u"a=1; domain=localhost"}, L, u"/", false, u"a=1"},
      {"an address has no parent", IP, {u"a=1; domain=0.0.1"}, IP, u"/", false, u""},
      {"an address naming itself", IP, {u"a=1; domain=10.0.0.1"}, IP + u":80", u"/", false, u"a=1"},
      {"an address is no parent", IP, {u"a=1; domain=10.0.0.1"}, u"1." + IP, u"/", false, u""},
      {"bracketed IPv6 with port", u"[::1]:8080", {u"a=1"}, u"[::1]", u"/", false, u"a=1"},
      {"empty domain attribute", W, {u"a=1; domain="}, W, u"/", false, u""},
      {"no host", u"", {u"a=1"}, u"", u"/", false, u""},
  });
}

// The cookie path is compared as bare text at the start of the target, with no slash needed after
// it: /a covers /ab and /A/b, but not /b/a, where it stands further in. SetCookie receives no
// request target, so a header without a path has no directory to default to and covers everything.
TEST(CookiePath, PlainPrefixWithoutRegardToCase) {
  const std::u16string a = u"a=1; path=/a";
  Check({
      {"same path", W, {a}, W, u"/a", false, u"a=1"},
      {"below, other case", W, {a}, W, u"/A/b", false, u"a=1"},
      {"a plain prefix", W, {a}, W, u"/ab", false, u"a=1"},
      {"with a query", W, {a}, W, u"/a?x=1", false, u"a=1"},
      {"above", W, {a}, W, u"/", false, u""},
      {"elsewhere", W, {a}, W, u"/b/a", false, u""},
      {"only in the query", W, {a}, W, u"/x?/a", false, u""},
      {"upper-case cookie path", W, {u"a=1; path=/A"}, W, u"/a/b", false, u"a=1"},
      {"root", W, {u"a=1; path=/"}, W, u"/any/where?q", false, u"a=1"},
      {"no path: top", W, {u"a=1"}, W, u"/", false, u"a=1"},
      {"no path: deep", W, {u"a=1"}, W, u"/deep/er?q=1", false, u"a=1"},
  });
}

// Secure counts only as a bare word, trimmed and in any case. With a value, or as the start of a
// longer word, it is ignored and the cookie stays an ordinary one.
TEST(CookieSecure, SecureCookiesOnlyOverTls) {
  struct Case {
    std::u16string header;
    bool secure;  // whether the header makes a Secure cookie
  } cases[] = {
      {u"a=1; secure", true},
      {u"a=1;secure", true},
      {u"a=1; SECURE ; path=/", true},
      {u"a=1; path=/; Secure", true},
      {u"a=1; secure=yes", false},
      {u"a=1; securely", false},
      {u"a=1", false},
  };
  for (const Case& c : cases) {
    TCookieManager store;
    store.SetCookie(W, c.header);
    // Asked over TLS first, to prove that the cookie was stored at all. Without this, an empty
    // answer over plain HTTP could also mean a refused header.
    EXPECT_EQ(store.GetCookies(W, u"/", true), u"a=1") << Show(c.header);
    EXPECT_EQ(store.GetCookies(W, u"/", false), c.secure ? u"" : u"a=1") << Show(c.header);
  }
  Check({{"mixed over plain", W, {u"a=1; secure", u"b=2"}, W, u"/", false, u"b=2"},
         {"mixed over TLS", W, {u"a=1; secure", u"b=2"}, W, u"/", true, u"a=1; b=2"}});
}

// An expiry that cannot be read keeps the cookie from being sent, just like a past one, while an
// empty one counts as absent. An update without expires keeps the old expiry: after the past date,
// a=2 is still not sent, and it takes a new date to revive the cookie.
TEST(CookieExpiry, PastExpiryIsNeverSent) {
  const std::u16string past = u"a=1; expires=" + kPast;
  Check({
      {"past", W, {u"a=1; expires=" + kPast}, W, u"/", false, u""},
      {"future", W, {u"a=1; expires=" + kFuture}, W, u"/", false, u"a=1"},
      {"unreadable", W, {u"a=1; expires=soon"}, W, u"/", false, u""},
      {"empty text changes nothing", W, {u"a=1; expires="}, W, u"/", false, u"a=1"},
      {"again without: still past", W, {past, u"a=2"}, W, u"/", false, u""},
      {"again with a future one", W, {past, u"a=2; expires=" + kFuture}, W, u"/", false, u"a=2"},
      {"removed by a past expiry", W, {u"a=1", u"b=2", past}, W, u"/", false, u"b=2"},
  });
}

// Expired cookies stay in their collection until a request or DeleteExpired drops them. The key
// outlives its last cookie, so an empty collection is a normal state that callers must expect.
TEST(CookieExpiry, ExpiredCookieLeavesAtTheNextRequestAndItsKeyStays) {
  TCookieManager store;
  store.SetCookie(W, u"a=1; expires=" + kPast);
  store.SetCookie(W, u"b=2; expires=" + kFuture);
  store.SetCookie(W, u"b=3");
  ASSERT_TRUE(store.FindDomain(W).has_value());
  // The expired a is still counted, as nothing has asked for cookies yet.
  EXPECT_EQ(store.FindDomain(W)->Count(), 2);
  // b=3 came without expires, so the date set with b=2 must still be there.
  EXPECT_EQ(store.FindDomain(W)->FindCookie(u"b")->Expires, HttpDateToLocal(kFuture));

  EXPECT_EQ(store.GetCookies(D, u"/", false), u"");  // any request drops expired cookies
  EXPECT_EQ(store.FindDomain(W)->FindCookie(u"a"), nullptr);
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"b=3");

  store.SetCookie(W, u"b=4; expires=" + kPast);
  store.DeleteExpired();
  ASSERT_TRUE(store.FindDomain(W).has_value());
  EXPECT_EQ(store.FindDomain(W)->Count(), 0);
  // Count is the number of keys, not of cookies, so the emptied collection still counts as one.
  EXPECT_EQ(store.Count(), 1);
  // A cookie made under the kept key carries the key as stored.
  store.SetCookie(u"W.EXAMPLE.COM", u"c=1");
  EXPECT_EQ(store.FindDomain(W)->FindCookie(u"c")->Domain, W);
}

// A second header with the same name, under the same key, rewrites the cookie. Path, Secure and
// host-only follow the new header even where it leaves them out; the expiry is the exception, as
// tested above. The name and the key keep the spelling they had first.
TEST(CookieUpdate, SameNameUpdatesInPlace) {
  Check({
      {"name keeps its first case", W, {u"a=1; path=/", u"A=2; path=/"}, W, u"/", false, u"a=2"},
      {"absent path clears the path", W, {u"a=1; path=/x", u"a=2"}, W, u"/y", false, u"a=2"},
      {"absent secure clears secure", W, {u"a=1; secure", u"a=2"}, W, u"/", false, u"a=2"},
      {"to a domain cookie", W, {u"a=1", u"a=2; domain=w.example.com"}, X, u"/", false, u"a=2"},
      {"back to host-only", W, {u"a=1; domain=w.example.com", u"a=2"}, X, u"/", false, u""},
      {"a key in other case is the same key", u"W.EXAMPLE.COM", {u"a=1"}, W, u"/", false, u"a=1"},
  });

  TCookieManager store;
  store.SetCookie(u"W.example.com", u"a=1");
  store.SetCookie(W, u"a=2");
  EXPECT_EQ(store.Count(), 1);
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"a=2");
  const std::optional<TCookieCollection> cookies = store.FindDomain(W);
  ASSERT_TRUE(cookies.has_value());
  // Points into the local copy in cookies, so it is good only as long as that copy lives.
  const TCookie* cookie = cookies->FindCookie(u"A");
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->Domain, u"W.example.com");
}

// Within a key, cookies go out in the order they were first set. Between keys the sorted key
// decides, not the time of setting: z, x and y are set in that order and come back as y, x, z.
TEST(CookieOrder, FirstSetFirstThenKeyByKey) {
  // The leading dot is part of the key, so these two cookies lie under different keys although
  // both cover the same hosts.
  const std::u16string z = u"z=3; domain=Example.com", y = u"y=2; domain=.example.com";
  Check({
      {"two cookies", W, {u"b=1", u"a=2"}, W, u"/", false, u"b=1; a=2"},
      {"an update keeps its place", W, {u"b=1", u"a=2", u"B=3"}, W, u"/", false, u"b=3; a=2"},
      // Case ignored, ".example.com" < "a.example.com" < "Example.com".
      {"keys ascending, case ignored", A, {z, u"x=1", y}, A, u"/", false, u"y=2; x=1; z=3"},
  });
}

// Name, value, path and host may each have 4096 characters. One more refuses the header as a
// whole; nothing is cut short, and an older cookie of that name keeps its value.
TEST(CookieLength, LongTextIsRefusedWhole) {
  // Parentheses matter here: with braces the count would become a character and the string would
  // be two long.
  const std::u16string x4096(4096, u'x'), x4097(4097, u'x');
  // The slash and 4095 letters make exactly 4096. The row with one more letter also asks for that
  // longer path, so its empty answer cannot come from a path that fails to match.
  const std::u16string path4096 = u"/" + std::u16string(4095, u'p');
  Check({
      {"value of 4096", W, {u"a=" + x4096}, W, u"/", false, u"a=" + x4096},
      {"value of 4097", W, {u"a=" + x4097}, W, u"/", false, u""},
      {"4097 keeps the old", W, {u"a=1", u"a=" + x4097}, W, u"/", false, u"a=1"},
      {"name of 4096", W, {x4096 + u"=1"}, W, u"/", false, x4096 + u"=1"},
      {"name of 4097", W, {x4097 + u"=1"}, W, u"/", false, u""},
      {"path of 4096", W, {u"a=1; path=" + path4096}, W, path4096, false, u"a=1"},
      {"path of 4097", W, {u"a=1; path=" + path4096 + u"p"}, W, path4096 + u"p", false, u""},
      {"host of 4097", x4097, {u"a=1"}, x4097, u"/", false, u""},
  });
}

// A full collection makes room for a new cookie by dropping an expired one if it has any,
// otherwise the oldest.
TEST(CookieLength, CookiesPerDomainAreBounded) {
  TCookieManager store;
  // Ten more than fit: c0 to c9 must go, leaving c10 at the front and the last one set at the end.
  for (int i = 0; i < kCookiesPerDomain + 10; ++i) {
    store.SetCookie(W, Named(u"c", i) + u"=1");
  }
  const std::optional<TCookieCollection> cookies = store.FindDomain(W);
  ASSERT_TRUE(cookies.has_value());
  ASSERT_EQ(cookies->Count(), kCookiesPerDomain);
  EXPECT_EQ(cookies->Items(0)->Name, u"c10");  // the oldest went first
  EXPECT_EQ(cookies->Items(kCookiesPerDomain - 1)->Name, Named(u"c", kCookiesPerDomain + 9));

  // An expired cookie makes room before any live one goes.
  TCookieManager full;
  full.SetCookie(W, u"first=1");
  full.SetCookie(W, u"old=1; expires=" + kPast);
  // Together with first and old this fills the collection exactly. Starting at 2 matters: one
  // cookie more would already push something out before new is set.
  for (int i = 2; i < kCookiesPerDomain; ++i) full.SetCookie(W, Named(u"c", i) + u"=1");
  full.SetCookie(W, u"new=1");
  ASSERT_EQ(full.FindDomain(W)->Count(), kCookiesPerDomain);
  // As the oldest live cookie, first is the one that would go if the expired cookie were not
  // preferred.
  EXPECT_NE(full.FindDomain(W)->FindCookie(u"first"), nullptr);
  EXPECT_EQ(full.FindDomain(W)->FindCookie(u"old"), nullptr);
  EXPECT_NE(full.FindDomain(W)->FindCookie(u"new"), nullptr);
}

// Unlike cookies within a key, keys are not pushed out by newer ones. Once the limit is reached a
// new key is refused, and the existing ones go on working.
TEST(CookieLength, DomainKeysAreBounded) {
  TCookieManager store;
  for (int i = 0; i < kCookieMaxDomains + 6; ++i) {
    store.SetCookie(Named(u"h", i) + u".test", u"a=1");
  }
  EXPECT_EQ(store.Count(), kCookieMaxDomains);
  // Numbering starts at h0, so this is the first host beyond the limit.
  EXPECT_EQ(store.GetCookies(Named(u"h", kCookieMaxDomains) + u".test", u"/", false), u"");
  // Known keys still take cookies.
  store.SetCookie(u"h0.test", u"b=2");
  EXPECT_EQ(store.GetCookies(u"h0.test", u"/", false), u"a=1; b=2");
}

// Names and values are neither decoded, encoded nor unquoted, because the server must get back the
// very text it sent. Only the first equals sign separates, so the padding in abc/de+f== stays in
// the value.
TEST(CookieEncoding, NameAndValueGoBackAsReceived) {
  const std::u16string cafe = u"caf\u00e9=\u00fc\u4e2d";
  Check({
      {"base64 padding", W, {u"sid=abc/de+f=="}, W, u"/", false, u"sid=abc/de+f=="},
      {"already percent-encoded", W, {u"a=x%20y"}, W, u"/", false, u"a=x%20y"},
      {"inner spaces", W, {u"a b=c d"}, W, u"/", false, u"a b=c d"},
      {"double quotes are ordinary", W, {u"q=\"x y\""}, W, u"/", false, u"q=\"x y\""},
      {"non-ASCII letters", W, {cafe}, W, u"/", false, cafe},
      {"an inner tab", W, {u"a=x\ty"}, W, u"/", false, u"a=x\ty"},
      {"empty value", W, {u"a="}, W, u"/", false, u"a="},
  });
}

// A CR or LF sent back in a Cookie header would end the line and begin another header, so such
// cookies are not stored. The other control characters tested here, DEL and NUL included, are
// refused too; an inner tab is allowed, as the test above shows.
TEST(CookieEncoding, ControlCharactersAreRefused) {
  // Two entries depend on how they are spelled. The literal is split after \x1f because a hex
  // escape would swallow the b that follows, and the NUL case gives its length of 5 because the
  // string would otherwise end at the NUL.
  const std::u16string cases[] = {
      u"a=x\ry",
      u"a=x\ny",
      u"a\r\nX-Injected: 1=v",
      u"a=x\x01y",
      u"a=x\x7fy",
      u"a\x1f"
      u"b=1",
      std::u16string(u"a=x\0y", 5),
  };
  for (const std::u16string& header : cases) {
    TCookieManager store;
    // A good cookie set first shows that the refused header leaves the store as it was and that
    // requests still work.
    store.SetCookie(W, u"ok=1");
    store.SetCookie(W, header);
    EXPECT_EQ(store.GetCookies(W, u"/", false), u"ok=1") << Show(header);
  }
}

// Only the text before the first semicolon can be the name and value, so ";a=1" stores nothing. A
// bare "domain" is ignored, whereas "domain=" refuses the cookie. The domain is judged after the
// whole header is read: other.net would be refused on its own, but the later one replaces it.
// Max-Age=0 has no effect, so a server can remove a cookie only by expires.
TEST(CookieBadInput, GarbageStoresNothingOrWhatItSays) {
  Check({
      {"empty", W, {u""}, W, u"/", false, u""},
      {"a lone semicolon", W, {u";"}, W, u"/", false, u""},
      {"a lone equals sign", W, {u"="}, W, u"/", false, u""},
      {"no name", W, {u"=x"}, W, u"/", false, u""},
      {"blank name", W, {u"  =x"}, W, u"/", false, u""},
      {"no equals sign", W, {u"noequals"}, W, u"/", false, u""},
      {"blanks and semicolons", W, {u"  ;  ;"}, W, u"/", false, u""},
      {"empty first part", W, {u";a=1"}, W, u"/", false, u""},
      {"nameless cookies leave others", W, {u"a=1", u"=2", u"b"}, W, u"/", false, u"a=1"},
      {"trailing semicolons", W, {u"a=1;;;"}, W, u"/", false, u"a=1"},
      {"blanks trimmed", W, {u"  a  =  1  ; path = /x "}, W, u"/x", false, u"a=1"},
      {"equals sign in value", W, {u"a=b=c"}, W, u"/", false, u"a=b=c"},
      {"bare path attribute", W, {u"a=1; path"}, W, u"/y", false, u"a=1"},
      {"bare domain attribute", W, {u"a=1; domain"}, W, u"/", false, u"a=1"},
      {"later path wins", W, {u"a=1; path=/x; path=/"}, W, u"/y", false, u"a=1"},
      {"later domain wins", W, {u"a=1; domain=other.net; domain=" + D}, S, u"/", false, u"a=1"},
      {"others ignored", W, {u"a=1; Max-Age=0; HttpOnly; Version=1; ;x"}, W, u"/", false, u"a=1"},
  });
}

// An enumerator starts before the first cookie, so MoveNext must come before Current, which is
// null until then. At the end it stays on the last cookie, and further calls of MoveNext keep
// returning false.
TEST(CookieCollection, EnumeratorWalksInOrderAndStopsAtTheEnd) {
  TCookieCollection empty;
  TCookieEnumerator none = empty.GetEnumerator();
  EXPECT_EQ(none.Current(), nullptr);
  EXPECT_FALSE(none.MoveNext());

  TCookieCollection cookies;
  TCookie* a = cookies.AddCookie(W, u"a");
  // The pointer a is used after this call, so adding a cookie must not move those already there.
  TCookie* b = cookies.AddCookie(W, u"b");
  EXPECT_EQ(a->Domain, W);
  EXPECT_EQ(a->Value, u"");
  EXPECT_EQ(a->Path, u"");
  EXPECT_EQ(a->Expires, kCookieNoExpiry);
  EXPECT_FALSE(a->Secure);
  EXPECT_EQ(cookies.FindCookie(u"B"), b);
  TCookieEnumerator it = cookies.GetEnumerator();
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(it.Current(), a);
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(it.Current(), b);
  EXPECT_FALSE(it.MoveNext());
  EXPECT_FALSE(it.MoveNext());
  EXPECT_EQ(it.Current(), b);
}

// The enumerator holds the store's lock for as long as it lives, so the collections it points to
// cannot change under the walk. Any enumerator kept longer than needed blocks the other threads.
TEST(CookieManagerKeys, EnumeratorWalksKeysInOrder) {
  TCookieManager store;
  store.SetCookie(u"b.test", u"x=1");
  store.SetCookie(u"A.test", u"x=1");
  store.SetCookie(u"c.test", u"x=1");
  store.SetCookie(u"a.TEST", u"y=1");  // same key as A.test

  std::vector<std::u16string> seen;
  bool lockedWhileWalking = true;
  // Declared in the loop head so that it is destroyed, and the lock released, before the check
  // after the loop.
  for (TCookiesEnumerator it = store.GetEnumerator(); it.MoveNext();) {
    seen.push_back(it.Current()->Items(0)->Domain);
    // Stays false once any step finds the lock free.
    lockedWhileWalking = lockedWhileWalking && !FreeForOthers(store);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"A.test", u"b.test", u"c.test"}));
  EXPECT_TRUE(lockedWhileWalking);
  EXPECT_TRUE(FreeForOthers(store));
  EXPECT_EQ(store.FindDomain(u"a.test")->Count(), 2);
}

// FindDomain and Collections return copies, so a caller can read them without the lock while
// others change the store. An unknown key or an index past the end gives an empty optional.
TEST(CookieManagerCopies, WhatTheStoreHandsOutIsACopy) {
  TCookieManager store;
  store.SetCookie(W, u"a=1");
  const std::optional<TCookieCollection> byKey = store.FindDomain(W);
  const std::optional<TCookieCollection> byIndex = store.Collections(0);
  ASSERT_TRUE(byKey.has_value());
  ASSERT_TRUE(byIndex.has_value());
  EXPECT_FALSE(store.FindDomain(D).has_value());
  EXPECT_FALSE(store.Collections(1).has_value());

  // The copies outlive what they were copied from.
  store.Clear();
  EXPECT_FALSE(store.FindDomain(W).has_value());
  EXPECT_FALSE(store.Collections(0).has_value());
  ASSERT_NE(byKey->FindCookie(u"a"), nullptr);
  EXPECT_EQ(byKey->FindCookie(u"a")->Value, u"1");
  EXPECT_EQ(byIndex->Items(0)->Domain, W);

  // A change to a copy stays in the copy, and a copy of a copy is a copy again.
  store.SetCookie(W, u"a=1");
  std::optional<TCookieCollection> changed = store.FindDomain(W);
  changed->FindCookie(u"a")->Value = u"2";
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"a=1");
  // The copy must have cookies of its own: if the two shared them, the next line would change
  // both.
  TCookieCollection again = *changed;
  again.Items(0)->Value = u"3";
  EXPECT_EQ(changed->Items(0)->Value, u"2");
}

// The callback gets the cookie itself and not a copy, so it must run under the lock; otherwise
// another thread could read a half-changed cookie or remove it.
TEST(CookieManagerLock, FindOrAddCookieChangesTheCookieInsideTheLock) {
  TCookieManager store;
  bool locked = false;
  EXPECT_TRUE(store.FindOrAddCookie(W, u"a", [&](TCookie& cookie) {
    locked = !FreeForOthers(store);
    EXPECT_EQ(cookie.Domain, W);
    SetValue(u"1")(cookie);
  }));
  EXPECT_TRUE(locked);
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"a=1");
  // The same cookie again, found without regard to case.
  EXPECT_TRUE(store.FindOrAddCookie(W, u"A", SetValue(u"2")));
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"a=2");

  // No room for a key: false, and Change is not run.
  for (int i = 1; i < kCookieMaxDomains; ++i) store.SetCookie(Named(u"h", i) + u".test", u"x=1");
  // W already holds one key, so the loop starts at 1 to reach the limit exactly.
  ASSERT_EQ(store.Count(), kCookieMaxDomains);
  bool ran = false;
  EXPECT_FALSE(store.FindOrAddCookie(u"new.test", u"a", [&](TCookie&) { ran = true; }));
  EXPECT_FALSE(ran);
  // The store is still full, but W is a known key, so a new cookie under it is accepted.
  EXPECT_TRUE(store.FindOrAddCookie(W, u"b", [&](TCookie&) { ran = true; }));
  EXPECT_TRUE(ran);
}

// Holding the lock across calls lets a caller make several of them one step. This needs a
// recursive mutex, since each operation that locks again on the same thread would hang on a plain
// one.
TEST(CookieManagerLock, OwnerMayCallEveryOperationWhileHoldingIt) {
  TCookieManager store;
  std::lock_guard<std::recursive_mutex> hold(store.Lock());
  EXPECT_TRUE(store.SetCookie(W, u"a=1"));
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"a=1");
  store.DeleteExpired();
  EXPECT_TRUE(store.FindOrAddCookie(D, u"b", SetValue(u"2")));
  EXPECT_EQ(store.GetCookies(D, u"/", false), u"b=2");
  EXPECT_EQ(store.Count(), 2);
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.GetCookies(W, u"/", false), u"");
}

// The four texts differ from one another, so a mixed-up pair of fields fails as well as a
// forgotten one.
TEST(CookieCopy, AssignCopiesEveryField) {
  TCookie from;
  from.Name = u"n";
  from.Value = u"v";
  from.Path = u"/p";
  from.Domain = u".d.test";
  // This number is exact in binary, so comparing the copy with == is sound.
  from.Expires = 45000.5;
  from.Secure = true;
  from.HostOnly = true;
  TCookie to;
  to.Assign(from);
  EXPECT_EQ(to.Name, u"n");
  EXPECT_EQ(to.Value, u"v");
  EXPECT_EQ(to.Path, u"/p");
  EXPECT_EQ(to.Domain, u".d.test");
  EXPECT_EQ(to.Expires, 45000.5);
  EXPECT_TRUE(to.Secure);
  EXPECT_TRUE(to.HostOnly);
  // The text of a single cookie ends in the separator, whereas the joined text from GetCookies
  // does not.
  EXPECT_EQ(to.GetCookieText(), u"n=v; ");
}

}  // namespace
