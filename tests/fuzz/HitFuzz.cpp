// Any request body through the service's reading of a hit, and a hit that passes on into a
// GA4 event: no crash, no out-of-bounds read, decoded values that are valid UTF-8, valid event
// names, and request bodies that stay ASCII JSON text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/Collector.h"
#include "collector/Ga4Events.h"
#include "platform/os/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Plain range tests, because isalpha depends on the locale and is undefined for the negative chars
// that arbitrary bytes can give.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void CheckEventName(const std::string& name) {
  // The empty test comes first, so name[0] is read only when there is a first character.
  Require(!name.empty() && name.size() <= kGa4NameLength && IsLetter(name[0]));
  for (const char c : name) Require(IsLetter(c) || (c >= '0' && c <= '9') || c == '_');
  for (const std::string_view kept : {"ga_", "google_", "firebase_"}) {
    // compare clamps to the length of the name, so a name shorter than the prefix, such as "ga"
    // against "ga_", simply differs and passes.
    Require(name.compare(0, kept.size(), kept) != 0);
  }
}

// Copies the value that FirstParam points to, so a missing parameter (nullopt) stays distinct from
// one that is present but empty.
std::optional<std::string> First(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view name) {
  const std::string* value = FirstParam(params, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::pair<std::string, std::string>> params = DecodeFormBody(body);
  for (const auto& [name, value] : params) {
    Require(TextToUtf8(Utf8ToText(name)) == name && TextToUtf8(Utf8ToText(value)) == value);
  }
  // The raw body serves as a name here, so bodies that CheckHit turns down still exercise the name
  // rules.
  CheckEventName(Ga4EventName(body));

  const THitVerdict verdict = CheckHit({}, body, params);
  Require(verdict.Status == 0 || (verdict.Status == 400 && !verdict.Reason.empty()));
  if (verdict.Status != 0) return 0;
  Require(First(params, "v") == "1");

  TOutboxHit hit;
  hit.Id = 1;
  hit.ArrivedUs = 1797811200000000;
  hit.Cid = First(params, "cid").value_or("");
  // value_or folds a missing cid into an empty one, so this one check covers both.
  Require(!hit.Cid.empty());
  hit.Category = First(params, "ec");
  hit.Action = First(params, "ea");
  hit.Label = First(params, "el");
  hit.Value = First(params, "ev");
  hit.AppId = First(params, "aid");
  hit.AppName = First(params, "an");
  hit.AppVersion = First(params, "av");
  CheckEventName(Ga4EventName(hit.Action.value_or("")));
  const std::string request = Ga4RequestBody({hit});
  Require(request.size() > 2 && request.front() == '{' && request.back() == '}');
  // Bytes from 0x80 up fail whether char is signed or not: negative values miss the lower bound,
  // positive ones the upper.
  for (const char c : request) Require(c >= 0x20 && c <= 0x7e);
  return 0;
}
