#pragma once
// TUploadThread: one analytics hit on a thread of its own. It encodes the hit's parameter
// list into a form body, posts it once to the collection endpoint with a client of its own,
// ignores the answer and frees itself. Nothing is reported, retried or stored.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/HTTPClient.h"
#include "platform/os/Thread.h"

// The hit parameter list: one "name=value" entry per parameter, in order.
using THitParameters = std::vector<std::u16string>;

// The value encoding of a hit: UTF-8 bytes, each written as "%XX" (upper-case hex) when it is
// a control (0-31, 127), 128 or more, or one of "&", "=", "+" and "%", so that the server
// decodes exactly the value; every other byte, the space and "/" among them, stays as it is.
// An unpaired surrogate becomes U+FFFD first, so it is sent as %EF%BF%BD.
std::u16string EncodeHitValue(std::u16string_view text);

// The form body of a hit: each entry's value encoded, the entries joined with CR LF, the
// whole trimmed, and every CR LF turned into "&". An encoded value holds no CR LF, so only the
// joins become separators.
std::u16string HitBody(const THitParameters& parameters);

// The collection endpoint that new upload threads post to: the build setting, unless a tool
// or test has set another before sending.
std::u16string CollectURL();
void SetCollectURL(std::u16string url);

class TUploadThread : public TThread {
 public:
  // Takes the list and runs at once. Throws Exception when the system cannot start a thread;
  // the object is gone then, and the hit with it.
  explicit TUploadThread(THitParameters parameters);

 protected:
  void Execute() override;

 private:
  THitParameters FParameters;
  std::unique_ptr<THTTPClient> FHTTP;
  std::u16string FURL;  // the endpoint, read when the hit was made
};
