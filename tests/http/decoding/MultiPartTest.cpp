// Multipart bodies as a scripted loopback server receives them, byte for byte: the end of the
// head, delimiters, part headers, progress, and sends that fail or take only part of a write.
#include "net/http/MultiPart.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/transport/FSSockets.h"
#include "tests/support/ScriptServer.h"

namespace {

// The delimiter line is 43 bytes: 29 dashes, 12 characters and CR LF. The close delimiter puts two
// more dashes before the line end, so it is 45 bytes. The expected lengths below rest on these two
// sizes.
const std::string kDelimiter = "-----------------------------7d7da1b60556\r\n";
const std::string kClose = "-----------------------------7d7da1b60556--\r\n";
const std::string kDone = "#done#";  // sent after the body, so the server's copy is complete

std::unique_ptr<TMemoryStream> Bytes(const std::string& s) {
  auto m = std::make_unique<TMemoryStream>();
  m->Write(s.data(), int32_t(s.size()));
  return m;
}

// What the writer sends for a body given as delimited parts: the end of the head, then the
// body, whose last delimiter is the close delimiter.
std::string Wire(std::string body) {
  // The body must end with a delimiter, which is swapped for the close form before the length is
  // taken, because the close form is two bytes longer. A body that is one delimiter and nothing
  // else becomes just the close delimiter, with length 45.
  body.replace(body.size() - kDelimiter.size(), kDelimiter.size(), kClose);
  return "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each part carries the delimiter that follows it, so a body is one leading delimiter plus any
// parts joined together. The name goes in as given, so callers pass it already escaped.
std::string Field(const std::string& name, const std::string& data) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + data + "\r\n" +
         kDelimiter;
}

std::string File(const std::string& name, const std::string& file, const std::string& data) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type:file\r\n\r\n" + data + "\r\n" + kDelimiter;
}

// The two counters start at -1, a value the writer is not expected to leave, so a test can tell
// that it set them.
struct Result {
  bool ok = false;
  std::string wire;  // what the server got before the end marker
  std::vector<std::pair<int32_t, int32_t>> progress;
  int32_t position = -1;
  int32_t contentLength = -1;
};

// Writes the body to a scripted server; `limit` caps what each send may take (0: no cap), and
// the send numbered `refuse` (1-based) takes nothing.
Result Write(const std::vector<TMultiPartFormData>& items, int32_t blockSize, int32_t limit = 0,
             int refuse = 0) {
  // The server keeps reading until the marker, which must therefore not occur in any test body.
  TScriptServer server(TScript().ReadUntil(kDone));
  TFSTCPClient transport;
  transport.SetHost(u"127.0.0.1");
  transport.SetPort(server.PortText());
  EXPECT_TRUE(transport.Connect());
  int sends = 0;
  // The hook lowers the byte count through its reference, which imitates a socket that takes less
  // than it was offered. Counting starts at 1, so a `refuse` of 0 matches no send.
  transport.OnSend = [&](TObject*, char*, int32_t& n) {
    ++sends;
    if (sends == refuse) n = 0;
    if (limit > 0 && n > limit) n = limit;
  };
  Result r;
  TObject sender;
  r.ok = WriteMultipartBody(
      transport, items, blockSize, r.position, r.contentLength,
      [&](TObject* s, int32_t position, int32_t total) {
        EXPECT_EQ(s, &sender);
        r.progress.emplace_back(position, total);
      },
      &sender);
  // The hook must go before the marker is sent, or a limit or refusal would cut the marker too.
  // The marker follows a failed body as well, so the bytes that did go out can still be compared.
  transport.OnSend = nullptr;
  EXPECT_EQ(transport.SendBuf(kDone.data(), int32_t(kDone.size())), int32_t(kDone.size()));
  std::string got = server.Received();
  // Data may arrive in several pieces, so the loop waits for at least one byte more than it has
  // until the text ends with the marker. A wait that fails ends the loop, and the check below then
  // reports it.
  while (got.size() < kDone.size() || got.compare(got.size() - kDone.size(), kDone.size(), kDone)) {
    if (!server.WaitReceived(got.size() + 1)) break;
    got = server.Received();
  }
  EXPECT_TRUE(got.ends_with(kDone)) << "the server did not get everything";
  // The smaller of the two sizes keeps the subtraction from wrapping around when less than a whole
  // marker arrived.
  r.wire = got.substr(0, got.size() - std::min(got.size(), kDone.size()));
  return r;
}

// The announced 137 is 43 for the delimiter, 44 for the part header with its blank line, 3 for the
// data, 2 for its line end and 45 for the close delimiter. Spelling the text out here also checks
// the helpers' constants independently.
TEST(MultiPart, OneFieldIsTheDocumentedBody) {
  const auto xyz = Bytes("xyz");
  const Result r = Write({{u"a", u"", xyz.get()}}, 4096);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.wire,
            "Content-Length:137\r\n\r\n"
            "-----------------------------7d7da1b60556\r\n"
            "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
            "xyz\r\n"
            "-----------------------------7d7da1b60556--\r\n");
}

TEST(MultiPart, Layouts) {
  const auto five = Bytes("12345");
  const auto seven = Bytes("ABCDEFG");
  const auto empty = Bytes("");
  // The data mixes a zero byte, a line end, dashes and a byte above 127, so treating it as text or
  // escaping it would show. The length 6 is explicit because the literal starts with a zero byte.
  const auto binary = Bytes(std::string("\0\r\n--\xff", 6));
  struct Case {
    const char* name;
    std::vector<TMultiPartFormData> items;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"escaped field name",
       {{u"a&b\"<c>", u"", five.get()}},
       kDelimiter + Field("a&amp;b&quot;&lt;c&gt;", "12345")},
      {"file part",
       {{u"up", u"x&y.bin", binary.get()}},
       kDelimiter + File("up", "x&amp;y.bin", std::string("\0\r\n--\xff", 6))},
      {"file part without field name",
       {{u"", u"log.txt", seven.get()}},
       kDelimiter + File("", "log.txt", "ABCDEFG")},
      {"one field without a name among two items",
       {{u"", u"", five.get()}, {u"b", u"", seven.get()}},
       kDelimiter + Field("", "12345") + Field("b", "ABCDEFG")},
      {"items without a stream are left out",
       {{u"gone", u"", nullptr}, {u"a", u"", five.get()}, {u"gone too", u"f", nullptr}},
       kDelimiter + Field("a", "12345")},
      {"empty stream",
       {{u"e", u"", empty.get()}, {u"s", u"", seven.get()}},
       kDelimiter + Field("e", "") + Field("s", "ABCDEFG")},
      {"one stream in two items",
       {{u"1", u"", five.get()}, {u"2", u"", five.get()}},
       kDelimiter + Field("1", "12345") + Field("2", "12345")},
      {"no stream at all", {{u"x", u"", nullptr}}, kDelimiter},
  };
  for (const Case& c : cases) {
    // Five bytes take five reads at block size 1, two at 3 and one at 8192, yet the wire bytes
    // must be the same.
    for (int32_t block : {1, 3, 8192}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      // Streams left anywhere are read from their start.
      for (const auto& item : c.items) {
        // From the end a plain read gives nothing, so the data reaches the wire only if the writer
        // rewinds. The case that uses one stream twice needs the same rewind between its items.
        if (item.Stream) item.Stream->Seek(0, soEnd);
      }
      const Result r = Write(c.items, block);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.wire, Wire(c.body));
    }
  }
}

TEST(MultiPart, ProgressCountsOnlyStreamBytes) {
  const auto five = Bytes("12345");
  const auto seven = Bytes("ABCDEFG");
  for (int32_t block : {2, 4096}) {
    SCOPED_TRACE(block);
    const Result r = Write({{u"a", u"", five.get()}, {u"b", u"f", seven.get()}}, block);
    ASSERT_TRUE(r.ok);
    ASSERT_FALSE(r.progress.empty());
    // The total is 5 + 7 = 12, without delimiters or part headers, and both numbers run across all
    // items instead of restarting for each stream.
    EXPECT_EQ(r.progress.back(), std::make_pair(12, 12));
    for (size_t i = 0; i < r.progress.size(); ++i) {
      EXPECT_EQ(r.progress[i].second, 12);
      if (i > 0) {
        EXPECT_GT(r.progress[i].first, r.progress[i - 1].first);
      }
    }
    if (block == 4096) {
      // With a block larger than either stream there is one report per stream: 5 after the first,
      // then 5 + 7 = 12.
      EXPECT_EQ(r.progress, (std::vector<std::pair<int32_t, int32_t>>{{5, 12}, {12, 12}}));
    }
    EXPECT_EQ(r.position, 12);
    EXPECT_EQ(r.contentLength, 12);
  }
}

TEST(MultiPart, WritesTheTransportTakesInPartAreCompleted) {
  const auto data = Bytes(std::string(1000, 'd'));
  const std::string body = kDelimiter + File("f&amp;g", "n", std::string(1000, 'd'));
  // A limit of 100 splits a 256-byte block into sends of 100, 100 and 56. A writer that ignored
  // the shortened count would lose the rest, and the comparison with the full wire text would
  // fail.
  for (int32_t limit : {1, 7, 100}) {
    SCOPED_TRACE(limit);
    const Result r = Write({{u"f&g", u"n", data.get()}}, 256, limit);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.wire, Wire(body));
    EXPECT_EQ(r.progress.back(), std::make_pair(1000, 1000));
  }
}

TEST(MultiPart, ASendThatTakesNothingEndsTheBody) {
  const auto five = Bytes("12345");
  const std::string full = Wire(kDelimiter + Field("a", "12345"));
  // With block size 2 the sends are: end of head, delimiter, part header, three data blocks,
  // part end.
  for (int refuse = 1; refuse <= 7; ++refuse) {
    SCOPED_TRACE(refuse);
    const Result r = Write({{u"a", u"", five.get()}}, 2, 0, refuse);
    EXPECT_FALSE(r.ok);
    // The refused send always held bytes of the message, so what arrived must be strictly shorter
    // than the whole and an exact prefix of it.
    EXPECT_LT(r.wire.size(), full.size());
    EXPECT_EQ(r.wire, full.substr(0, r.wire.size()));
  }
}

TEST(MultiPart, ATransportWithoutConnectionFails) {
  const auto five = Bytes("12345");
  TFSTCPClient transport;
  int32_t position = -1, contentLength = -1;
  int events = 0;
  EXPECT_FALSE(WriteMultipartBody(
      transport, {{u"a", u"", five.get()}}, 4096, position, contentLength,
      [&](TObject*, int32_t, int32_t) { ++events; }, nullptr));
  EXPECT_EQ(events, 0);
  // The position is reset from -1 to 0 even though nothing could be sent, and no progress is
  // reported.
  EXPECT_EQ(position, 0);
}

// Claims `claimed` bytes but delivers only `delivered`.
class TLyingStream : public TStream {
 public:
  TLyingStream(int64_t claimed, int64_t delivered) : FClaimed(claimed), FDelivered(delivered) {}
  int32_t Read(void* buffer, int32_t count) override {
    // The lower bound of 0 matters after a seek to the end: with 10 claimed and 4 delivered, 4 -
    // 10 would otherwise give a negative count.
    const int32_t n = int32_t(std::max<int64_t>(0, std::min<int64_t>(count, FDelivered - FPos)));
    std::fill_n(static_cast<char*>(buffer), n, 'q');
    FPos += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Seeking to the end uses the claimed size while reads stop at the delivered one, so a size
    // found by seeking disagrees with the data.
    FPos = (origin == soBeginning ? 0 : origin == soEnd ? FClaimed : FPos) + offset;
    return FPos;
  }
  void SetSize(int64_t) override {}

 private:
  int64_t FClaimed, FDelivered, FPos = 0;
};

TEST(MultiPart, StreamsThatBreakTheAnnouncedLengthFail) {
  struct Case {
    const char* name;
    int64_t claimed;
    int64_t delivered;
    std::string wire;  // what goes out before the writer gives up
  };
  // In the first case the body would be 43 + 44 + 10 + 2 + 45 = 144 bytes, so the head is 15 + 3 +
  // 4 = 22 bytes. After it come the delimiter (43), the part header (44) and the 4 bytes the
  // stream really had. In the second, 3 GiB is 3221225472, above the 32-bit limit of 2147483647.
  const std::vector<Case> cases = {
      {"shorter than its size", 10, 4,
       Wire(kDelimiter + Field("s", "qqqqqqqqqq")).substr(0, 22 + 43 + 44 + 4)},
      // Past what the 32-bit counters hold: nothing is sent.
      {"larger than the counters", int64_t(3) << 30, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLyingStream stream(c.claimed, c.delivered);
    const Result r = Write({{u"s", u"", &stream}}, 4096);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.wire, c.wire);
  }
}

}  // namespace
