#include "collector/Ga4Events.h"

#include <algorithm>
#include <cstdio>

#include "platform/os/Text.h"

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Text as a JSON string of ASCII only; cut to at most `limit` characters (UTF-16 units of the
// text, never inside a surrogate pair).
void AppendString(std::string& out, std::string_view utf8, size_t limit = kGa4ValueLength) {
  std::u16string text = Utf8ToText(std::string(utf8));
  if (text.size() > limit) {
    size_t cut = limit;
    if (text[cut - 1] >= 0xd800 && text[cut - 1] < 0xdc00) --cut;
    text.resize(cut);
  }
  out += '"';
  for (const char16_t c : text) {
    if (c == u'"') {
      out += "\\\"";
    } else if (c == u'\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      out += escape;
    }
  }
  out += '"';
}

// ev as the program sends it: an optional '-' and digits.
bool IsInteger(const std::string& text) {
  const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > start && text.size() - start <= 15 &&
         std::all_of(text.begin() + long(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Ga4EventName(std::string_view action) {
  if (action.empty()) return "event";
  std::string name;
  for (const char c : action) {
    name += IsLetter(c) || (c >= '0' && c <= '9') || c == '_' ? c : '_';
  }
  const std::string lower = AsciiLowerCase(name);
  const bool reserved = lower.rfind("ga_", 0) == 0 || lower.rfind("google_", 0) == 0 ||
                        lower.rfind("firebase_", 0) == 0 ||
                        std::find(std::begin(kGa4ReservedNames), std::end(kGa4ReservedNames),
                                  name) != std::end(kGa4ReservedNames);
  if (!IsLetter(name[0]) || reserved) name = "e_" + name;
  if (name.size() > kGa4NameLength) name.resize(kGa4NameLength);
  return name;
}

std::string Ga4RequestBody(const std::vector<TOutboxHit>& hits) {
  std::string out = "{\"client_id\":";
  AppendString(out, hits.empty() ? std::string() : hits.front().Cid, SIZE_MAX);
  out += ",\"timestamp_micros\":" + std::to_string(hits.empty() ? 0 : hits.front().ArrivedUs);
  out += ",\"events\":[";
  for (size_t i = 0; i < hits.size(); ++i) {
    const TOutboxHit& hit = hits[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    AppendString(out, Ga4EventName(hit.Action.value_or("")));
    out += ",\"timestamp_micros\":" + std::to_string(hit.ArrivedUs) + ",\"params\":{";
    bool first = true;
    // number: a value that is an integer goes as a JSON number.
    auto param = [&](const char* name, const std::optional<std::string>& value,
                     bool number = false) {
      if (!value) return;
      out += first ? "\"" : ",\"";
      first = false;
      out += name;
      out += "\":";
      if (number && IsInteger(*value)) {
        out += std::to_string(std::stoll(*value));
      } else {
        AppendString(out, *value);
      }
    };
    param("event_category", hit.Category);
    param("event_label", hit.Label);
    param("value", hit.Value, true);
    param("app_id", hit.AppId);
    param("app_name", hit.AppName);
    param("app_version", hit.AppVersion);
    out += "}}";
  }
  return out + "]}";
}

int64_t BackoffMs(int failures, int64_t baseMs, int64_t maxMs, double jitter) {
  int64_t wait = baseMs;
  for (int i = 1; i < failures && wait < maxMs; ++i) wait *= 2;
  wait = std::min(wait, maxMs);
  return wait - int64_t(double(wait / 2) * std::clamp(jitter, 0.0, 1.0));
}
