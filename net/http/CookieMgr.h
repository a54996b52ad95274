#pragma once
// The cookie store: one in memory for the whole process, shared by every HTTP client on every
// thread. Responses hand it their Set-Cookie values; requests ask it for their Cookie header.
// Nothing is written to disk.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/DateTime.h"

// The expiry of a cookie that lasts until the program ends.
constexpr TDateTime kCookieNoExpiry = -1;

// Bounds that keep a hostile server from filling memory. A name, value, path or domain key
// longer than kCookieMaxText makes the store ignore the whole Set-Cookie. A domain key holds at
// most kCookiesPerDomain cookies (a new one pushes out an expired one, else the oldest); a new
// key beyond kCookieMaxDomains is not made.
constexpr size_t kCookieMaxText = 4096;
constexpr int32_t kCookiesPerDomain = 50;
constexpr int32_t kCookieMaxDomains = 64;

class TCookie {
 public:
  std::u16string Name;
  std::u16string Value;
  std::u16string Path;
  std::u16string Domain;  // the key the cookie is stored under
  TDateTime Expires = kCookieNoExpiry;
  bool Secure = false;
  // Set without a Domain attribute: goes back to the host that set it and to no other.
  bool HostOnly = false;

  void Assign(const TCookie& Source);

  // "name=value; ", name and value exactly as the server set them.
  std::u16string GetCookieText() const;
};

class TCookieCollection;
class TCookieManager;

// Walks one collection and takes no lock: over a copy none is needed, and a collection of the
// store itself is reached only through the manager's enumerator, which holds the lock.
class TCookieEnumerator {
 public:
  explicit TCookieEnumerator(const TCookieCollection& Collection) : FCollection(Collection) {}
  bool MoveNext();
  // Null before the first MoveNext.
  TCookie* Current() const;

 private:
  const TCookieCollection& FCollection;
  int32_t FIndex = -1;
};

// Walks the domain collections of the store in key order. It holds the store's lock from its
// making to its end, so what Current gives stays valid until then, and no longer. Other
// threads wait for the store meanwhile: keep it short and wait for none of them.
class TCookiesEnumerator {
 public:
  explicit TCookiesEnumerator(const TCookieManager& Manager);
  bool MoveNext();
  TCookieCollection* Current() const;

 private:
  const TCookieManager& FManager;
  std::unique_lock<std::recursive_mutex> FHold;
  int32_t FIndex = -1;
};

// The cookies of one domain key, in the order they were first made; no two names are equal
// without regard to case. A copy holds cookies of its own.
class TCookieCollection {
 public:
  TCookieCollection() = default;
  TCookieCollection(const TCookieCollection& Source);
  TCookieCollection& operator=(const TCookieCollection& Source);
  TCookieCollection(TCookieCollection&&) = default;
  TCookieCollection& operator=(TCookieCollection&&) = default;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TCookie* Items(int32_t Index) const;
  TCookie* FindCookie(std::u16string_view Name) const;
  TCookie* AddCookie(std::u16string_view Domain, std::u16string_view Name);
  void Delete(int32_t Index);
  TCookieEnumerator GetEnumerator() const { return TCookieEnumerator(*this); }

 private:
  std::vector<std::unique_ptr<TCookie>> FItems;
};

class TCookieManager {
 public:
  TCookieManager() = default;
  ~TCookieManager();
  TCookieManager(const TCookieManager&) = delete;
  TCookieManager& operator=(const TCookieManager&) = delete;

  // Stores the cookie of one Set-Cookie value (the text after the colon, trimmed) that came
  // from Host ("name" or "name:port"). Always true; a value the store refuses changes nothing.
  bool SetCookie(const std::u16string& Host, const std::u16string& HeaderValue);

  // The Cookie header value for a request to Host with the request target Path (path and
  // query); Secure when the request goes over TLS. Empty when no cookie applies.
  std::u16string GetCookies(const std::u16string& Host, const std::u16string& Path, bool Secure);

  // Any thread may clear the store or drop its expired cookies at any moment, so nothing of it
  // is handed out: callers get copies, or work inside the lock.

  // A copy of the collection of a key (case ignored), or none.
  std::optional<TCookieCollection> FindDomain(std::u16string_view Domain) const;
  // Runs Change on the named cookie under the key, inside the lock, making the cookie (and its
  // key) when missing. Change must not keep the reference. False, without running Change, only
  // when the key is missing and the store already holds kCookieMaxDomains keys.
  bool FindOrAddCookie(std::u16string_view Domain, std::u16string_view Name,
                       const std::function<void(TCookie&)>& Change);

  // Drops every cookie whose expiry has passed; emptied keys stay.
  void DeleteExpired();
  // Drops every key with its cookies.
  void Clear();

  // The keys in ascending order, case ignored; the collection at an index as a copy, or none.
  int32_t Count() const;
  std::u16string Keys(int32_t Index) const;
  std::optional<TCookieCollection> Collections(int32_t Index) const;
  TCookiesEnumerator GetEnumerator() const { return TCookiesEnumerator(*this); }

  // Re-entrant: the owning thread may call every operation while it holds the lock.
  std::recursive_mutex& Lock() const { return FLock; }

 private:
  friend class TCookiesEnumerator;
  // The store's own collection at Index, or null; the caller holds the lock.
  TCookieCollection* CollectionAt(int32_t Index) const;
  // The named cookie under the key, made as FindOrAddCookie makes it; the caller holds the lock.
  TCookie* FindOrAdd(std::u16string_view Domain, std::u16string_view Name);

  mutable std::recursive_mutex FLock;
  std::vector<std::pair<std::u16string, std::unique_ptr<TCookieCollection>>> FDomains;
};

// The process-wide store, made by the first call (once, whichever threads ask first). It is
// never destroyed: upload threads may still use it while the process ends.
TCookieManager& CookieManager();
