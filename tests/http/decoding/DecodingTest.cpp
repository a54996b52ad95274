// The gzip and deflate decoders on bodies made here with zlib's own compressor: gzip members
// with every optional header field, zlib-format and raw deflate, bodies that span many
// 32768-byte steps, truncated, corrupt and hostile data.
#include "net/http/ContentDecoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/DebugLines.h"

namespace {

const std::u16string kErrorLine = u"ZLibDecompress Error";

// Text-like bytes that compress well but not to nothing.
std::string Sample(size_t n) {
  static const char* const kWords[] = {"event",    "category", "tarvelo", "install", "&tid=",
                                       "download", "1.0.0.1",  "\r\n",    "seconds", "ok"};
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 10];
    s += char('0' + (x >> 8) % 10);
  }
  s.resize(n);
  return s;
}

// Bytes that do not compress, so the compressed body is larger than one step.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 987654321u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// zlib's compressor: windowBits 15 gives the zlib format, 31 a gzip member, -15 raw deflate.
// `flushAt` ends a block there and aligns to a byte (a full flush); `*flushOffset` is where
// the compressed bytes after it start.
std::string Compress(const std::string& data, int windowBits, int level = 6,
                     size_t flushAt = std::string::npos, size_t* flushOffset = nullptr) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  auto run = [&](const char* p, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = uInt(n);
    char buf[16384];
    int r;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      r = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  };
  const size_t cut = std::min(flushAt, data.size());
  if (cut < data.size()) {
    run(data.data(), cut, Z_FULL_FLUSH);
    if (flushOffset) *flushOffset = out.size();
    run(data.data() + cut, data.size() - cut, Z_FINISH);
  } else {
    run(data.data(), data.size(), Z_FINISH);
  }
  deflateEnd(&z);
  return out;
}

uint32_t Crc(const std::string& s) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
}

struct GzipFields {
  std::string extra;  // FEXTRA when not empty
  std::string name;   // FNAME when not empty
  std::string comment;
  bool headerCrc = false;
  bool wrongTrailer = false;
};

// A gzip member built by hand around zlib's raw deflate data, as RFC 1952 lays it out.
std::string Gzip(const std::string& data, const GzipFields& f) {
  std::string g = "\x1f\x8b\x08";
  g += char((f.headerCrc ? 2 : 0) | (f.extra.empty() ? 0 : 4) | (f.name.empty() ? 0 : 8) |
            (f.comment.empty() ? 0 : 16));
  g += std::string("\x12\x34\x56\x78\x00\x03", 6);  // MTIME, XFL, OS
  if (!f.extra.empty()) {
    g += char(f.extra.size() & 0xFF);
    g += char(f.extra.size() >> 8);
    g += f.extra;
  }
  if (!f.name.empty()) g += f.name + '\0';
  if (!f.comment.empty()) g += f.comment + '\0';
  if (f.headerCrc) {
    const uint32_t crc = Crc(g);
    g += char(crc & 0xFF);
    g += char((crc >> 8) & 0xFF);
  }
  g += Compress(data, -15);
  PutLE32(g, Crc(data) ^ (f.wrongTrailer ? 0xFFFFFFFFu : 0));
  PutLE32(g, uint32_t(data.size()) + (f.wrongTrailer ? 1 : 0));
  return g;
}

// zlib's own gzip reader, to show that a hand-made member is a real one.
bool ZlibGunzip(const std::string& gz, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  int r;
  do {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

enum Coding { kDeflate, kGzip };

std::string Decode(Coding coding, const std::string& body) {
  TMemoryStream input, output;
  input.Write(body.data(), int32_t(body.size()));
  input.SetPosition(0);
  if (coding == kGzip) {
    GzipDecode(input, output);
  } else {
    DeflateDecode(input, output);
  }
  return output.Bytes();
}

// Compares without printing megabytes when they differ.
void ExpectSameBytes(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "decoded bytes differ";
}

TEST(Gzip, HeaderFieldsAreSkippedAndTheTrailerIsNotChecked) {
  const std::string data = Sample(5000);
  struct Case {
    const char* name;
    std::string body;
    bool realGzip;  // zlib's own reader accepts it too
  };
  const std::vector<Case> cases = {
      {"zlib's gzip wrapper", Compress(data, 31), true},
      {"no optional fields", Gzip(data, {}), true},
      {"FNAME and FCOMMENT", Gzip(data, {"", "setup.ini", "made \x1f\x8b here", false, false}),
       true},
      // The extra field holds zero bytes, which must not end it as they end a name.
      {"FEXTRA", Gzip(data, {std::string("AB\x04\x00\x00\x00\x1f\x8b", 8), "", "", false, false}),
       true},
      {"FHCRC", Gzip(data, {"", "", "", true, false}), true},
      {"every field", Gzip(data, {std::string(300, '\0'), "a", "b", true, false}), true},
      {"wrong CRC-32 and length", Gzip(data, {"", "", "", false, true}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.realGzip) {
      std::string reference;
      ASSERT_TRUE(ZlibGunzip(c.body, reference));
      ASSERT_EQ(reference, data);
    }
    TDebugLines lines;
    EXPECT_EQ(Decode(kGzip, c.body), data);
    EXPECT_TRUE(lines.Lines().empty());
  }
}

TEST(Deflate, OnlyTheZlibFormatDecodes) {
  const std::string data = Sample(5000);
  const std::string raw = Compress(data, -15);
  // The raw data must not pass the header check by chance, or this would test another path.
  ASSERT_NE((uint8_t(raw[0]) * 256 + uint8_t(raw[1])) % 31, 0);
  std::string wrongCheck = Compress(data, 15);
  wrongCheck.back() ^= 1;
  struct Case {
    const char* name;
    std::string body;
    std::string decoded;
    bool errorLine;
  };
  const std::vector<Case> cases = {
      {"zlib format 78 9C", Compress(data, 15, 6), data, false},
      {"zlib format 78 01", Compress(data, 15, 1), data, false},
      {"zlib format 78 DA", Compress(data, 15, 9), data, false},
      {"raw deflate", raw, "", false},
      {"empty body", "", "", false},
      {"one byte", "\x78", "", false},
      // Passes the header check but names no known method.
      {"method 0", std::string("\x00\x1f", 2) + raw, "", true},
      {"wrong Adler-32", wrongCheck, data, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDebugLines lines;
    EXPECT_EQ(Decode(kDeflate, c.body), c.decoded);
    EXPECT_EQ(lines.Lines(), c.errorLine ? std::vector<std::u16string>{kErrorLine}
                                         : std::vector<std::u16string>{});
  }
}

TEST(Deflate, StartsAtTheInputPositionAndReturnsToIt) {
  const std::string data = Sample(1000);
  const std::string body = "junk" + Compress(data, 15);
  TMemoryStream input, output;
  input.Write(body.data(), int32_t(body.size()));
  input.SetPosition(4);
  output.Write("kept:", 5);
  DeflateDecode(input, output);
  EXPECT_EQ(input.Position(), 4);
  EXPECT_EQ(output.Bytes(), "kept:" + data);
}

TEST(Decode, LargeBodiesComeOutWholeThroughManySteps) {
  struct Case {
    const char* name;
    std::string data;
  };
  // Sample: one input step, many output steps. Noise: many input steps as well.
  const std::vector<Case> cases = {{"compressible", Sample(100000)}, {"noise", Noise(100000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDebugLines lines;
    ExpectSameBytes(Decode(kDeflate, Compress(c.data, 15)), c.data);
    ExpectSameBytes(Decode(kGzip, Compress(c.data, 31)), c.data);
    EXPECT_TRUE(lines.Lines().empty());
  }
}

// Raw deflate data whose first 32766 bytes decode to exactly 32768 bytes and end a block, so
// that, behind a two-byte zlib header, one input step and one output step fill together.
std::string EdgeAlignedDeflate(std::string& decoded) {
  for (size_t run = 1000; run < 2000; ++run) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const std::string head(run, 'a');
    std::string out(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
    z.avail_in = uInt(head.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);  // ends byte-aligned, no final block yet
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    // Stored blocks cost 5 bytes each: pick the count that makes input and output meet.
    const size_t gap = run - out.size() - 2;
    if (gap % 5 != 0 || gap < 5) continue;
    const size_t blocks = gap / 5;
    const size_t storedBytes = 32768 - run;
    std::string body = out;
    decoded = head;
    const std::string filler = Noise(storedBytes);
    size_t at = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const size_t len = b + 1 == blocks ? storedBytes - at : storedBytes / blocks;
      body += '\0';
      body += char(len & 0xFF);
      body += char(len >> 8);
      body += char(~len & 0xFF);
      body += char((~len >> 8) & 0xFF);
      body += filler.substr(at, len);
      decoded += filler.substr(at, len);
      at += len;
    }
    const std::string tail = Sample(1000);
    body += Compress(tail, -15);  // final block, in the next input step
    decoded += tail;
    return body;
  }
  ADD_FAILURE() << "no block layout found";
  return {};
}

TEST(Decode, ABlockEndOnBothStepEdgesLosesNothing) {
  std::string decoded;
  const std::string deflate = EdgeAlignedDeflate(decoded);
  ASSERT_EQ(decoded.size(), 32768u + 1000u);
  ASSERT_EQ(deflate.size() - Compress(Sample(1000), -15).size(), 32766u);
  std::string zlib = "\x78\x01" + deflate;
  const uint32_t adler =
      uint32_t(adler32(1, reinterpret_cast<const Bytef*>(decoded.data()), uInt(decoded.size())));
  for (int i = 3; i >= 0; --i) zlib += char(adler >> (8 * i));
  // The gzip decoder puts its zlib header on the last two of ten header bytes.
  std::string gzip = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + deflate;
  PutLE32(gzip, Crc(decoded));
  PutLE32(gzip, uint32_t(decoded.size()));

  std::string reference;
  ASSERT_TRUE(ZlibGunzip(gzip, reference));
  ASSERT_TRUE(reference == decoded);
  TDebugLines lines;
  ExpectSameBytes(Decode(kDeflate, zlib), decoded);
  ExpectSameBytes(Decode(kGzip, gzip), decoded);
  EXPECT_TRUE(lines.Lines().empty());
}

TEST(Decode, TruncatedDataGivesAPrefixWithoutALine) {
  const std::string data = Noise(100000);
  const std::string zlib = Compress(data, 15);
  const std::string gzip = Compress(data, 31);
  for (size_t keep : {size_t(2), size_t(40000), zlib.size() / 2, zlib.size() - 5}) {
    SCOPED_TRACE(keep);
    TDebugLines lines;
    for (const std::string& got :
         {Decode(kDeflate, zlib.substr(0, keep)), Decode(kGzip, gzip.substr(0, keep + 8))}) {
      EXPECT_LT(got.size(), data.size());
      if (keep > 40000) {
        EXPECT_GT(got.size(), 30000u);
      }
      EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "not a prefix";
    }
    EXPECT_TRUE(lines.Lines().empty());
  }
}

TEST(Decode, CorruptDataKeepsWhatCameBeforeAndWritesTheLine) {
  const std::string data = Sample(100000);
  for (size_t good : {size_t(0), size_t(50000)}) {
    SCOPED_TRACE(good);
    // A block header with the reserved type 3 right after a flush point.
    size_t at = 0;
    std::string zlib = Compress(data, 15, 6, good, &at);
    zlib[at] = '\xff';
    std::string gzip = Compress(data, 31, 6, good, &at);
    gzip[at] = '\xff';
    TDebugLines lines;
    ExpectSameBytes(Decode(kDeflate, zlib), data.substr(0, good));
    ExpectSameBytes(Decode(kGzip, gzip), data.substr(0, good));
    EXPECT_EQ(lines.Lines(), (std::vector<std::u16string>{kErrorLine, kErrorLine}));
  }
}

TEST(Decode, ShortGzipBodiesDecodeToNothing) {
  const std::string member = Compress(Sample(100), 31);
  TDebugLines lines;
  for (size_t n = 0; n <= 18; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Decode(kGzip, member.substr(0, n)), "");
  }
  // Flags that promise fields the body does not hold.
  EXPECT_EQ(Decode(kGzip, std::string("\x1f\x8b\x08\x1e\0\0\0\0\0\x03\xff\xff", 12)), "");
  EXPECT_TRUE(lines.Lines().empty());
}

// Raw deflate data of `data` that needs nothing before it and ends byte-aligned, so copies of
// it can follow one another.
std::string SelfContained(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A gzip member of `size` zeros made of copies of one mebibyte's blocks, so that even a huge
// one is quick to build.
std::string ZerosGzip(int64_t size) {
  const int64_t mib = 1 << 20;
  const std::string block = SelfContained(std::string(size_t(mib), '\0'));
  std::string g = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  for (int64_t i = 0; i < size / mib; ++i) g += block;
  g += SelfContained(std::string(size_t(size % mib), '\0'));
  g += std::string("\x03\x00", 2);  // the final block, empty
  PutLE32(g, 0);                    // the trailer is not checked
  PutLE32(g, uint32_t(size));
  return g;
}

TEST(Decode, TheDecodedSizeIsCapped) {
  struct Case {
    const char* name;
    int64_t size;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", kMaxDecodedSize, false},
      {"one byte more", int64_t(kMaxDecodedSize) + 1, true},
      {"a bomb of 1 GiB", int64_t(1) << 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = ZerosGzip(c.size);
    TDebugLines lines;
    const std::string got = Decode(kGzip, body);
    EXPECT_EQ(got.size(), size_t(kMaxDecodedSize));
    EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(lines.Lines(),
              c.cut ? std::vector<std::u16string>{kErrorLine} : std::vector<std::u16string>{});
  }
}

}  // namespace
