#include "net/http/MultiPart.h"

#include <algorithm>
#include <limits>
#include <string>

#include "net/transport/FSSockets.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/Text.h"

namespace {

// The boundary line before each part; after the last one comes the close delimiter, which
// has "--" after the boundary. Never destroyed: an upload thread may still be writing a body
// while the process ends.
const std::string& Delimiter() {
  static const std::string* const line =
      new std::string(std::string("--") + kMultipartBoundary + "\r\n");
  return *line;
}

const std::string& CloseDelimiter() {
  static const std::string* const line =
      new std::string(std::string("--") + kMultipartBoundary + "--\r\n");
  return *line;
}

std::string PartHeader(const TMultiPartFormData& item) {
  std::u16string h =
      u"Content-Disposition: form-data; name=\"" + HtmlEscape(item.FieldName) + u"\"";
  if (!item.FileName.empty()) {
    h += u"; filename=\"" + HtmlEscape(item.FileName) + u"\"\r\nContent-Type:file";
  }
  h += u"\r\n\r\n";
  return TextToAnsi(h);
}

bool SendAll(TFSTCPClient& transport, const std::string& bytes) {
  return transport.SendAll(bytes.data(), int32_t(bytes.size()));
}

}  // namespace

bool WriteMultipartBody(TFSTCPClient& transport, const std::vector<TMultiPartFormData>& items,
                        int32_t blockSize, int32_t& position, int32_t& contentLength,
                        const THTTPProgressEvent& onProgress, TObject* sender) {
  position = 0;
  contentLength = 0;
  int64_t total = 0;
  int64_t dataTotal = 0;
  struct TPart {
    std::string header;
    int64_t size;  // what the length announces, sent exactly
  };
  std::vector<TPart> parts;
  for (const TMultiPartFormData& item : items) {
    if (!item.Stream) continue;
    item.Stream->SetPosition(0);
    parts.push_back({PartHeader(item), item.Stream->Size()});
    total +=
        int64_t(Delimiter().size()) + int64_t(parts.back().header.size()) + parts.back().size + 2;
    dataTotal += parts.back().size;
  }
  total += int64_t(CloseDelimiter().size());
  // The counters are 32-bit; a body they cannot count is not sent at all.
  if (total > std::numeric_limits<int32_t>::max()) return false;
  contentLength = int32_t(dataTotal);

  const std::string endOfHead = "Content-Length:" + std::to_string(total) + "\r\n\r\n";
  if (!SendAll(transport, endOfHead)) return false;
  if (!SendAll(transport, parts.empty() ? CloseDelimiter() : Delimiter())) return false;

  std::vector<char> buffer(size_t(std::max(blockSize, 1)));
  const std::string partEnd = "\r\n" + Delimiter();
  const std::string lastPartEnd = "\r\n" + CloseDelimiter();
  size_t next = 0;
  for (const TMultiPartFormData& item : items) {
    if (!item.Stream) continue;
    const TPart& part = parts[next++];
    if (!SendAll(transport, part.header)) return false;
    // From the start again: the same stream may stand in two items.
    item.Stream->SetPosition(0);
    const int64_t size = part.size;
    int64_t sent = 0;
    while (sent < size) {
      const int32_t want = int32_t(std::min<int64_t>(int64_t(buffer.size()), size - sent));
      const int32_t n = std::min(item.Stream->Read(buffer.data(), want), want);
      if (n <= 0) break;
      if (!transport.SendAll(buffer.data(), n)) return false;
      sent += n;
      position += n;
      if (onProgress && position <= contentLength) onProgress(sender, position, contentLength);
    }
    // A stream that ends early made the announced length too large.
    if (sent < size) return false;
    if (!SendAll(transport, next == parts.size() ? lastPartEnd : partEnd)) return false;
  }
  return true;
}
