/*
 * Parses Set-Cookie values into cookies grouped under domain keys, and joins the ones that fit a
 * request into a Cookie header value. The keys sit in one vector sorted without regard to case, so
 * a key is found by binary search and a new one must go in at its sorted place. SetCookie checks
 * the parsed value first and only then writes through FindOrAddCookie and FindOrAdd; GetCookies
 * drops expired cookies, then tries every key against the host. One recursive mutex guards the
 * vector, and methods that hold it call others that take it again.
 */
#include "net/http/CookieMgr.h"

#include <algorithm>

#include "net/transport/InternetDate.h"
#include "platform/os/Text.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Ascending order of keys, ASCII case ignored.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  // The common prefix decides first and length only breaks a tie: "ab" comes before "ABC", while
  // "B" comes after "abc".
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Orders the key list for lower_bound.
constexpr auto KeyBefore = [](const auto& entry, std::u16string_view key) {
  return CompareNoCase(entry.first, key) < 0;
};

// The host name of a Host header value: without a trailing ":port"; a bracketed IPv6 address
// keeps its colons.
std::u16string_view HostName(std::u16string_view host) {
  if (!host.empty() && host[0] == u'[') {
    const size_t close = host.find(u']');
    return close == std::u16string_view::npos ? host : host.substr(0, close + 1);
  }
  // Only a tail of digits counts as a port: "example.com:8080" becomes "example.com", but
  // "host:x1" is returned whole.
  const size_t colon = host.rfind(u':');
  if (colon == std::u16string_view::npos) return host;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (host[i] < u'0' || host[i] > u'9') return host;
  }
  return host.substr(0, colon);
}

// An address has no parent domains: 10.0.0.1 must not share cookies with 0.0.1.
bool IsAddress(std::u16string_view host) {
  if (!host.empty() && host[0] == u'[') return true;
  return std::all_of(host.begin(), host.end(),
                     [](char16_t c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
}

// The key as it is matched: lower case, one leading dot removed.
std::u16string MatchForm(std::u16string_view key) {
  std::u16string k = AsciiLowerCase(key);
  if (!k.empty() && k[0] == u'.') k.erase(0, 1);
  return k;
}

// Host is lower case.
bool DomainMatches(std::u16string_view host, std::u16string_view key) {
  const std::u16string k = MatchForm(key);
  if (k.empty()) return false;
  if (host == k) return true;
  if (IsAddress(host)) return false;
  return host.size() > k.size() && host.ends_with(k) && host[host.size() - k.size() - 1] == u'.';
}

void DropExpired(TCookieCollection& collection, TDateTime now) {
  // Runs from the end so that a deletion shifts only cookies already looked at.
  for (int32_t i = collection.Count() - 1; i >= 0; --i) {
    const TCookie* cookie = collection.Items(i);
    // The no-expiry mark is -1, which would compare as long past, so it is ruled out before the
    // dates are compared.
    if (cookie->Expires != kCookieNoExpiry && cookie->Expires < now) collection.Delete(i);
  }
}

// Both fields are views into the text that was split, so that text must outlive them.
struct TPart {
  std::u16string_view Name, Value;
};

// Text before the first "=" and after it, both trimmed; no "=" gives an empty name and value.
TPart SplitPart(std::u16string_view part) {
  const size_t eq = part.find(u'=');
  if (eq == std::u16string_view::npos) return {};
  return {Trim(part.substr(0, eq)), Trim(part.substr(eq + 1))};
}

}  // namespace

// TCookie

void TCookie::Assign(const TCookie& Source) { *this = Source; }

std::u16string TCookie::GetCookieText() const { return Name + u"=" + Value + u"; "; }

// Enumerators

bool TCookieEnumerator::MoveNext() {
  // FIndex starts at -1, so an empty collection gives -1 >= -1 and ends at once. After the end it
  // stays on the last cookie.
  if (FIndex >= FCollection.Count() - 1) return false;
  ++FIndex;
  return true;
}

TCookie* TCookieEnumerator::Current() const { return FCollection.Items(FIndex); }

TCookiesEnumerator::TCookiesEnumerator(const TCookieManager& Manager)
    : FManager(Manager), FHold(Manager.FLock) {}

bool TCookiesEnumerator::MoveNext() {
  // Count takes the lock that FHold already has; this works only because the mutex is recursive.
  if (FIndex >= FManager.Count() - 1) return false;
  ++FIndex;
  return true;
}

TCookieCollection* TCookiesEnumerator::Current() const { return FManager.CollectionAt(FIndex); }

// TCookieCollection

TCookieCollection::TCookieCollection(const TCookieCollection& Source) { *this = Source; }

TCookieCollection& TCookieCollection::operator=(const TCookieCollection& Source) {
  if (this == &Source) return *this;
  // The copies are built aside and moved in last, so an allocation that throws leaves the target
  // as it was.
  std::vector<std::unique_ptr<TCookie>> items;
  items.reserve(Source.FItems.size());
  for (const auto& cookie : Source.FItems) items.push_back(std::make_unique<TCookie>(*cookie));
  FItems = std::move(items);
  return *this;
}

TCookie* TCookieCollection::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FItems[Index].get();
}

TCookie* TCookieCollection::FindCookie(std::u16string_view Name) const {
  for (const auto& cookie : FItems) {
    if (SameTextAscii(cookie->Name, Name)) return cookie.get();
  }
  return nullptr;
}

// Does not look for an existing cookie of that name; FindOrAdd does so before calling. The new
// cookie goes to the back, which keeps the oldest at index 0, and the returned pointer survives
// growth of the vector because each cookie has its own allocation.
TCookie* TCookieCollection::AddCookie(std::u16string_view Domain, std::u16string_view Name) {
  auto cookie = std::make_unique<TCookie>();
  cookie->Domain = Domain;
  cookie->Name = Name;
  FItems.push_back(std::move(cookie));
  return FItems.back().get();
}

void TCookieCollection::Delete(int32_t Index) {
  if (Index >= 0 && Index < Count()) FItems.erase(FItems.begin() + Index);
}

// TCookieManager

TCookieManager::~TCookieManager() { Clear(); }

int32_t TCookieManager::Count() const {
  Guard guard(FLock);
  return static_cast<int32_t>(FDomains.size());
}

std::u16string TCookieManager::Keys(int32_t Index) const {
  Guard guard(FLock);
  if (Index < 0 || Index >= Count()) return {};
  return FDomains[Index].first;
}

TCookieCollection* TCookieManager::CollectionAt(int32_t Index) const {
  if (Index < 0 || size_t(Index) >= FDomains.size()) return nullptr;
  return FDomains[Index].second.get();
}

std::optional<TCookieCollection> TCookieManager::Collections(int32_t Index) const {
  Guard guard(FLock);
  const TCookieCollection* collection = CollectionAt(Index);
  if (!collection) return std::nullopt;
  // The copy is complete before the guard lets go of the lock.
  return *collection;
}

std::optional<TCookieCollection> TCookieManager::FindDomain(std::u16string_view Domain) const {
  Guard guard(FLock);
  const auto it = std::lower_bound(FDomains.begin(), FDomains.end(), Domain, KeyBefore);
  // lower_bound gives the first key not before Domain, which may be another one: with "a.com" and
  // "c.com" stored, "b.com" lands on "c.com". A leading dot counts here, so ".a.com" and "a.com"
  // are different keys.
  if (it == FDomains.end() || CompareNoCase(it->first, Domain) != 0) return std::nullopt;
  return *it->second;
}

bool TCookieManager::FindOrAddCookie(std::u16string_view Domain, std::u16string_view Name,
                                     const std::function<void(TCookie&)>& Change) {
  Guard guard(FLock);
  TCookie* cookie = FindOrAdd(Domain, Name);
  if (!cookie) return false;
  Change(*cookie);
  return true;
}

TCookie* TCookieManager::FindOrAdd(std::u16string_view Domain, std::u16string_view Name) {
  auto at = std::lower_bound(FDomains.begin(), FDomains.end(), Domain, KeyBefore);
  if (at == FDomains.end() || CompareNoCase(at->first, Domain) != 0) {
    // Only a new key is refused; keys already stored still take cookies when the store is full.
    if (Count() >= kCookieMaxDomains) return nullptr;
    // Inserting at the lower_bound position keeps the vector sorted, and the result is assigned
    // back because the insertion invalidates the old iterator.
    at = FDomains.emplace(at, std::u16string(Domain), std::make_unique<TCookieCollection>());
  }
  TCookieCollection& collection = *at->second;
  if (TCookie* cookie = collection.FindCookie(Name)) return cookie;

  if (collection.Count() >= kCookiesPerDomain) {
    // Expired cookies go first, and a live one is given up only if that freed no room.
    DropExpired(collection, Now());
    if (collection.Count() >= kCookiesPerDomain) collection.Delete(0);
  }
  // The cookie carries the key as stored, whatever the case of this call.
  return collection.AddCookie(at->first, Name);
}

bool TCookieManager::SetCookie(const std::u16string& Host, const std::u16string& HeaderValue) {
  if (HeaderValue.empty()) return true;

  std::vector<std::u16string_view> parts;
  const std::u16string_view header(HeaderValue);
  for (size_t start = 0;;) {
    const size_t semicolon = header.find(u';', start);
    // Without a further semicolon the length is huge and substr stops at the end of the text. At
    // least one part is therefore added, which makes parts[0] valid below.
    parts.push_back(header.substr(start, semicolon - start));
    if (semicolon == std::u16string_view::npos) break;
    start = semicolon + 1;
  }

  Guard guard(FLock);
  const TPart cookie = SplitPart(parts[0]);
  // A nameless cookie would go out as a bare "=value" that names nothing.
  if (cookie.Name.empty()) return true;
  if (cookie.Name.size() > kCookieMaxText || cookie.Value.size() > kCookieMaxText) return true;
  // A control character in a name or value would end up inside the request head; tabs pass.
  if (HasControl(cookie.Name, u"\t") || HasControl(cookie.Value, u"\t")) return true;

  const std::u16string_view hostName = HostName(Host);
  // Without a Domain attribute the key is the host name without its port. If an attribute is
  // repeated, the last one wins.
  std::u16string_view domain = hostName, path, expires;
  bool hasDomain = false, secure = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const TPart attribute = SplitPart(parts[i]);
    if (SameTextAscii(attribute.Name, u"domain")) {
      domain = attribute.Value;
      hasDomain = true;
    } else if (SameTextAscii(attribute.Name, u"path")) {
      path = attribute.Value;
    } else if (SameTextAscii(attribute.Name, u"expires")) {
      // "Secure" has no "=", so SplitPart returns an empty name for it and the whole trimmed part
      // is compared instead.
      expires = attribute.Value;
    } else if (SameTextAscii(Trim(parts[i]), u"secure")) {
      secure = true;
    }
  }
  // An empty domain comes from an empty host or from "Domain=" with no value; either way nothing
  // is stored.
  if (domain.empty() || domain.size() > kCookieMaxText || path.size() > kCookieMaxText) {
    return true;
  }
  if (hasDomain) {
    const std::u16string host = AsciiLowerCase(hostName);
    if (!DomainMatches(host, domain)) return true;
    // Without a list of public suffixes, refuse at least a top-level domain such as "com",
    // which would send the cookie to every site under it.
    const std::u16string k = MatchForm(domain);
    // A key without a dot passes only when it is the host itself: "localhost" may set a cookie for
    // "localhost", but "example.com" may not set one for "com".
    if (k.find(u'.') == std::u16string::npos && k != host) return true;
  }

  FindOrAddCookie(domain, cookie.Name, [&](TCookie& target) {
    target.Value = cookie.Value;
    target.Path = path;
    target.Secure = secure;
    target.HostOnly = !hasDomain;
    if (!expires.empty()) target.Expires = HttpDateToLocal(expires);
  });
  return true;
}

std::u16string TCookieManager::GetCookies(const std::u16string& Host, const std::u16string& Path,
                                          bool Secure) {
  std::u16string result;
  // The loop below does not look at Expires, so expired cookies have to be gone before it runs.
  DeleteExpired();
  {
    Guard guard(FLock);
    // DomainMatches lowers only the key, so the host must be lowered here.
    const std::u16string host = AsciiLowerCase(HostName(Host));
    const std::u16string path = AsciiLowerCase(Path);
    for (const auto& [key, collection] : FDomains) {
      if (!DomainMatches(host, key)) continue;
      for (int32_t i = 0; i < collection->Count(); ++i) {
        const TCookie* cookie = collection->Items(i);
        if (cookie->HostOnly && !SameTextAscii(host, key)) continue;
        // A cookie without a path goes with every request to its domain.
        if (!cookie->Path.empty() && !path.starts_with(AsciiLowerCase(cookie->Path))) continue;
        if (cookie->Secure && !Secure) continue;
        result += cookie->GetCookieText();
      }
    }
  }
  // Each cookie text ends in "; ", so "a=1; b=2; " is trimmed to "a=1; b=2;" and then loses its
  // last semicolon.
  result.resize(TrimRight(result).size());
  if (!result.empty() && result.back() == u';') result.pop_back();
  return result;
}

void TCookieManager::DeleteExpired() {
  Guard guard(FLock);
  const TDateTime now = Now();
  for (const auto& entry : FDomains) DropExpired(*entry.second, now);
}

void TCookieManager::Clear() {
  Guard guard(FLock);
  while (!FDomains.empty()) FDomains.pop_back();
}

TCookieManager& CookieManager() {
  // Made once, thread-safely, and left alive on purpose: destroying it at exit could pull it
  // from under an upload thread that is still running.
  static TCookieManager* const store = new TCookieManager;
  return *store;
}
