#pragma once
// The cookie store: one in memory for the whole process, shared by every HTTP client on every
// thread. Responses hand it their Set-Cookie values; requests ask it for their Cookie header.
// Nothing is written to disk.
#include <cstdint>
#include <memory>
#include <mutex>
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

// Enumerators take no lock: their users hold the manager's lock.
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

// Walks the domain collections in key order.
class TCookiesEnumerator {
 public:
  explicit TCookiesEnumerator(const TCookieManager& Manager) : FManager(Manager) {}
  bool MoveNext();
  TCookieCollection* Current() const;

 private:
  const TCookieManager& FManager;
  int32_t FIndex = -1;
};

// The cookies of one domain key, in the order they were first made; no two names are equal
// without regard to case.
class TCookieCollection {
 public:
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

  // The collection of a key (case ignored), or null.
  TCookieCollection* FindDomain(std::u16string_view Domain);
  // The named cookie under the key, made (with its key) when missing. Null only when the key
  // is missing and the store already holds kCookieMaxDomains keys.
  TCookie* FindOrAddCookie(std::u16string_view Domain, std::u16string_view Name);

  // Drops every cookie whose expiry has passed; emptied keys stay.
  void DeleteExpired();
  // Drops every key with its cookies.
  void Clear();

  // The keys in ascending order, case ignored.
  int32_t Count() const;
  std::u16string Keys(int32_t Index) const;
  TCookieCollection* Collections(int32_t Index) const;
  TCookiesEnumerator GetEnumerator() const { return TCookiesEnumerator(*this); }

  // Re-entrant: the owning thread may call every operation while it holds the lock.
  std::recursive_mutex& Lock() const { return FLock; }

 private:
  mutable std::recursive_mutex FLock;
  std::vector<std::pair<std::u16string, std::unique_ptr<TCookieCollection>>> FDomains;
};

// The process-wide store, made by the first call (once, whichever threads ask first). It is
// never destroyed: upload threads may still use it while the process ends.
TCookieManager& CookieManager();
