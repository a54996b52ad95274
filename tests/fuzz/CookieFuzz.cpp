// Any Set-Cookie values from any hosts, and requests for any targets, through one store: no
// crash, no out-of-bounds read, a store that stays within its bounds and keeps its order, and
// Cookie values that cannot break the request head.
//
// The input is lines; each line is an operation, a host and a text, split at the first "|":
// "S" stores the text as a Set-Cookie value, "G" asks for the target in the text, "T" the same
// over TLS (any other first character picks one of the three).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/CookieMgr.h"
#include "platform/os/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  return AsciiLowerCase(a).compare(AsciiLowerCase(b));
}

void CheckStore(const TCookieManager& store) {
  Require(store.Count() <= kCookieMaxDomains);
  for (int32_t k = 0; k < store.Count(); ++k) {
    const std::u16string key = store.Keys(k);
    Require(!key.empty() && key.size() <= kCookieMaxText);
    if (k > 0) Require(CompareNoCase(store.Keys(k - 1), key) < 0);
    const std::optional<TCookieCollection> cookies = store.Collections(k);
    Require(cookies.has_value() && cookies->Count() <= kCookiesPerDomain);
    for (int32_t i = 0; i < cookies->Count(); ++i) {
      const TCookie* cookie = cookies->Items(i);
      Require(!cookie->Name.empty() && cookie->Name.size() <= kCookieMaxText);
      Require(cookie->Value.size() <= kCookieMaxText && cookie->Path.size() <= kCookieMaxText);
      Require(SameTextAscii(cookie->Domain, key));
      for (int32_t j = 0; j < i; ++j)
        Require(!SameTextAscii(cookies->Items(j)->Name, cookie->Name));
    }
  }
}

void CheckHeader(const std::u16string& value) {
  for (const char16_t c : value) Require((c >= 32 || c == u'\t') && c != 127);
  if (!value.empty()) {
    Require(!IsBlank(value.front()) && !IsBlank(value.back()));
    Require(value.back() != u';');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = FuzzText(data, size);
  TCookieManager store;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line = std::u16string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    const std::u16string_view rest = line.substr(1);
    const size_t bar = rest.find(u'|');
    const std::u16string host(rest.substr(0, bar));
    const std::u16string arg(bar == std::u16string_view::npos ? u"" : rest.substr(bar + 1));
    const char16_t op = line[0] == u'S'   ? 0
                        : line[0] == u'G' ? 1
                        : line[0] == u'T' ? 2
                                          : line[0] % 3;
    if (op == 0) {
      Require(store.SetCookie(host, arg));
    } else {
      CheckHeader(store.GetCookies(host, arg, op == 2));
    }
    CheckStore(store);
  }
  return 0;
}
