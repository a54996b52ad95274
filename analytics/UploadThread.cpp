#include "analytics/UploadThread.h"

#include <mutex>

#include "TarveloSettings.h"
#include "platform/os/Text.h"

namespace {

struct TEndpoint {
  std::mutex Lock;
  std::u16string URL = kTarveloCollectURL;
};

// Never destroyed: the tracker's exit step still makes a hit while the process ends.
TEndpoint& Endpoint() {
  static TEndpoint* const endpoint = new TEndpoint;
  return *endpoint;
}

// Bytes that a form decoder reads as syntax ("&" and "=" split, "+" is a space, "%" starts an
// escape), and controls: a value's own CR LF would become a separator in HitBody.
bool MustEscape(unsigned char byte) {
  return byte < 32 || byte >= 127 || byte == '&' || byte == '=' || byte == '+' || byte == '%';
}

}  // namespace

std::u16string EncodeHitValue(std::u16string_view text) {
  std::u16string out;
  for (const unsigned char byte : TextToUtf8(text)) {
    if (!MustEscape(byte)) {
      out += char16_t(byte);
    } else {
      out += u'%';
      out += char16_t(HexDigit(byte >> 4));
      out += char16_t(HexDigit(byte & 15));
    }
  }
  return out;
}

std::u16string HitBody(const THitParameters& parameters) {
  std::u16string text;
  for (const std::u16string& entry : parameters) {
    const size_t eq = entry.find(u'=');
    if (Trim(entry).empty()) {
      text += entry;
    } else if (eq == std::u16string::npos) {
      // Not a parameter; still encoded, so the body stays ASCII.
      text += EncodeHitValue(entry);
    } else {
      text += std::u16string_view(entry).substr(0, eq + 1);
      text += EncodeHitValue(std::u16string_view(entry).substr(eq + 1));
    }
    text += u"\r\n";
  }
  const std::u16string_view trimmed = Trim(text);
  std::u16string body;
  body.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == u'\r' && i + 1 < trimmed.size() && trimmed[i + 1] == u'\n') {
      body += u'&';
      ++i;
    } else {
      body += trimmed[i];
    }
  }
  return body;
}

std::u16string CollectURL() {
  TEndpoint& endpoint = Endpoint();
  std::lock_guard<std::mutex> hold(endpoint.Lock);
  return endpoint.URL;
}

void SetCollectURL(std::u16string url) {
  TEndpoint& endpoint = Endpoint();
  std::lock_guard<std::mutex> hold(endpoint.Lock);
  endpoint.URL = std::move(url);
}

TUploadThread::TUploadThread(THitParameters parameters)
    : TThread(true),
      FParameters(std::move(parameters)),
      FHTTP(std::make_unique<THTTPClient>()),
      FURL(CollectURL()) {
  FreeOnTerminate = true;
  Start();
}

void TUploadThread::Execute() {
  // Whatever becomes of the hit stays here: no answer is looked at, no failure goes further.
  try {
    std::string response;
    FHTTP->Post(FURL, HitBody(FParameters), response);
  } catch (...) {
  }
}
