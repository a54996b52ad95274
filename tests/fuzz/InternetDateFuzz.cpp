// Any text through the date readers and the encoders: no crash, no out-of-bounds read, no
// endless loop, and results within their ranges.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/transport/InternetDate.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = FuzzText(data, size);

  std::u16string rest = text;
  const TDateTime parsed = ParseInternetDate(rest);
  Require(std::isfinite(parsed) && parsed >= kMinDateTime && parsed <= kMaxDateTime + 1);
  Require(rest.size() <= text.size() + 1);  // at most the space put after "Sun,"

  const TDateTime local = HttpDateToLocal(text);
  Require(std::isfinite(local));
  Require(FormatHttpDate(local).size() == 29);
  Require(LocalToHttpDate(parsed).size() == 29);
  Require(std::fabs(ParseZoneOffset(text)) < 1.0);

  const std::string bytes = TextToAnsi(text);
  Require(FormEncode(bytes).size() <= 3 * bytes.size());
  Require(HtmlEscape(text).size() <= 6 * text.size());
  Require(Base64Encode(text, false).size() == (bytes.size() + 2) / 3 * 4);
  Require(Utf8ToText(TextToUtf8(text)).size() == text.size());
  return 0;
}
