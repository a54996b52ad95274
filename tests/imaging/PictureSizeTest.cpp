// The header reader that runs before any decoder: every format it knows, pictures that start
// inside a stream, headers that lie or loop, and headers cut short.
#include "imaging/PictureSize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// In these four helpers char() keeps the low eight bits, so higher ones drop out: LE16(50000),
// 0xC350, gives 50 C3.
std::string BE16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string LE16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string LE32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::string Png(uint32_t w, uint32_t h) {
  // 13 counts the two sizes and the five bytes after them. The checksum is plain zeros and no
  // picture data follows, so the expected sizes rest on the header fields alone.
  return kPngSignature + BE32(13) + "IHDR" + BE32(w) + BE32(h) + std::string("\x08\x02\0\0\0", 5) +
         BE32(0);
}

// A GIF with a global table of two entries, then the given blocks and the trailer.
std::string Gif(uint32_t w, uint32_t h, const std::string& blocks) {
  // Flag byte 0x80 announces a global table, and its low bits of 0 mean two entries of three
  // bytes, hence the six zeros. Literals holding \0 need an explicit length, or they would end
  // there.
  return "GIF89a" + LE16(w) + LE16(h) + std::string("\x80\0\0", 3) + std::string(6, '\0') + blocks +
         ";";
}
std::string GifFrame(uint32_t w, uint32_t h, bool localTable = false) {
  std::string frame = ",";
  frame += LE16(0) + LE16(0) + LE16(w) + LE16(h);
  frame += localTable ? char(0x81) : char(0);  // a local table of four entries
  if (localTable) frame += std::string(12, '\0');
  return frame + "\x02" + "\x02\x4C\x01" + std::string(1, '\0');  // code size, data, end
}
// The length is a single byte, so text must have 1 to 255 characters; an empty one would already
// read as the end of the chain.
std::string GifComment(const std::string& text) {
  return std::string("\x21\xFE", 2) + char(text.size()) + text + std::string(1, '\0');
}

// The stored length counts its own two bytes but not the marker: a body of 14 bytes is written as
// 16.
std::string JpegSegment(uint8_t marker, const std::string& body) {
  return std::string("\xFF", 1) + char(marker) + BE16(uint32_t(body.size()) + 2) + body;
}
std::string JpegFrame(uint8_t marker, uint32_t w, uint32_t h) {
  std::string body = "\x08";
  // JPEG stores the height before the width. One component follows, with its id, sampling and
  // table.
  body += BE16(h) + BE16(w) + std::string("\x01\x01\x11\x00", 4);
  return JpegSegment(marker, body);
}
const std::string kSoi("\xFF\xD8", 2);

std::string Bmp(int32_t w, int32_t h) {
  // 54 is where pixels would start, after a file header of 14 bytes and an info header of 40. A
  // negative height, which marks a top-down picture, goes through as two's complement.
  return "BM" + LE32(0) + LE32(0) + LE32(54) + LE32(40) + LE32(uint32_t(w)) + LE32(uint32_t(h)) +
         LE16(1) + LE16(24) + std::string(24, '\0');
}

// A TIFF whose directories are given as (offset of the next, entries); each entry is
// (tag, type, value). The directories are laid out one after the other from offset 8.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t value;
};
// A loopBackTo of 0 or more becomes the last directory's link instead of the 0 that ends the
// chain; 8 points at the first directory.
std::string Tiff(bool big, const std::vector<std::vector<TiffEntry>>& dirs, int loopBackTo = -1) {
  auto u16 = big ? BE16 : LE16;
  auto u32 = big ? BE32 : LE32;
  std::string out = big ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  out += u32(8);
  for (size_t d = 0; d < dirs.size(); ++d) {
    out += u16(uint32_t(dirs[d].size()));
    for (const TiffEntry& e : dirs[d]) {
      out += u16(e.tag) + u16(e.type) + u32(1);
      // A 16-bit value (type 3) fills the first two bytes of the four-byte field in either byte
      // order, so the padding comes after it.
      out += e.type == 3 ? u16(e.value) + u16(0) : u32(e.value);
    }
    // The next directory starts right behind this link, which is not yet written, hence the 4.
    // With two entries in the first directory, out is 8 + 2 + 24 = 34 bytes long and the second
    // starts at 38.
    const uint32_t next = uint32_t(out.size()) + 4;
    if (d + 1 < dirs.size()) {
      out += u32(next);
    } else {
      out += u32(loopBackTo >= 0 ? uint32_t(loopBackTo) : 0);
    }
  }
  return out;
}

// An icon directory of the given (width byte, height byte) entries whose images follow.
std::string Icon(const std::vector<std::pair<uint8_t, uint8_t>>& entries,
                 const std::vector<std::string>& images) {
  std::string out = LE16(0) + LE16(1) + LE16(uint32_t(entries.size()));
  // Images start after the 6-byte header and 16 bytes per entry: at 38 for two entries. There must
  // be an image, even an empty one, for each entry.
  uint32_t offset = 6 + 16 * uint32_t(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out += char(entries[i].first);
    out += char(entries[i].second);
    out += std::string(6, '\0') + LE32(uint32_t(images[i].size())) + LE32(offset);
    offset += uint32_t(images[i].size());
  }
  for (const std::string& image : images) out += image;
  return out;
}
std::string IconDib(int32_t w, int32_t h) {
  // An icon's bitmap header counts the colour rows and the mask rows together, so callers pass
  // twice the picture's height: 32 for a 16 x 16 icon.
  return LE32(40) + LE32(uint32_t(w)) + LE32(uint32_t(h)) + std::string(28, '\0');
}

struct Case {
  const char* name;
  std::string bytes;
  TPictureKind kind;
  int64_t width, height;
};

TEST(PictureSize, ReadsTheLargestAnnouncedFrame) {
  constexpr auto P = TPictureKind::PNG, G = TPictureKind::GIF, J = TPictureKind::JPEG,
                 B = TPictureKind::BMP, T = TPictureKind::TIFF, I = TPictureKind::Icon,
                 U = TPictureKind::Unknown;
  // One more than an int32_t holds, which is why the expected sizes are 64-bit.
  const int64_t big = int64_t(1) << 31;
  // A picture cut short keeps its kind and whatever size was complete before the cut. 20 bytes of
  // the PNG end after the width, so it counts as 0 x 0; 22 bytes of the GIF end inside the frame's
  // position, so the screen's 8 x 8 stands.
  const Case cases[] = {
      {"png", Png(600, 326), P, 600, 326},
      {"png claiming 100000 x 100000", Png(100000, 100000), P, 100000, 100000},
      {"png at the 32-bit limit counts as 2^31", Png(0xFFFFFFFF, 0xFFFFFFFF), P, big, big},
      {"png without its header chunk", kPngSignature + BE32(0) + "IEND", P, 0, 0},
      {"png cut in its header", Png(600, 326).substr(0, 20), P, 0, 0},
      {"gif screen only", Gif(10, 20, ""), G, 10, 20},
      {"gif frame larger than the screen", Gif(1, 1, GifFrame(3000, 4000)), G, 3000, 4000},
      {"gif frames behind a comment and a local table",
       Gif(2, 2, GifComment("made here") + GifFrame(1, 1) + GifFrame(50000, 50000, true)), G, 50000,
       50000},
      {"gif cut inside a frame", Gif(8, 8, GifFrame(9000, 9000)).substr(0, 22), G, 8, 8},
      {"jpeg baseline behind an application segment",
       kSoi + JpegSegment(0xE0, "JFIF" + std::string(10, '\0')) + JpegFrame(0xC0, 640, 480), J, 640,
       480},
      {"jpeg progressive behind tables and fill bytes",
       kSoi + JpegSegment(0xDB, std::string(65, '\0')) + std::string("\xFF\xFF", 2) +
           JpegSegment(0xC4, std::string(20, '\0')) + JpegFrame(0xC2, 65535, 65535),
       J, 65535, 65535},
      {"jpeg scan before any frame header",
       kSoi + JpegSegment(0xDA, std::string(8, '\0')) + JpegFrame(0xC0, 9, 9), J, 0, 0},
      {"jpeg segment length below two", kSoi + std::string("\xFF\xE0\x00\x01", 4), J, 0, 0},
      {"bmp", Bmp(7, 5), B, 7, 5},
      {"bmp top-down", Bmp(7, -5), B, 7, 5},
      {"bmp with the lowest height", Bmp(3, INT32_MIN), B, 3, big},
      {"bmp core header", "BM" + std::string(12, '\0') + LE32(12) + LE16(300) + LE16(200), B, 300,
       200},
      {"tiff little-endian, short sizes", Tiff(false, {{{256, 3, 320}, {257, 3, 240}}}), T, 320,
       240},
      {"tiff big-endian, long sizes, second page larger",
       Tiff(true, {{{256, 4, 10}, {257, 4, 10}}, {{257, 4, 70000}, {256, 4, 70000}}}), T, 70000,
       70000},
      {"tiff whose last directory points back to the first",
       Tiff(false, {{{256, 3, 5}, {257, 3, 6}}, {{256, 3, 7}, {257, 3, 8}}}, 8), T, 7, 8},
      {"tiff sizes of another type are not sizes",
       Tiff(false, {{{256, 5, 99999}, {257, 3, 4}, {256, 3, 3}}}), T, 3, 4},
      {"icon sizes, 0 meaning 256", Icon({{16, 16}, {0, 0}}, {IconDib(16, 32), IconDib(256, 512)}),
       I, 256, 256},
      {"icon holding a png that claims more",
       Icon({{32, 32}, {0, 0}}, {IconDib(32, 64), Png(100000, 100000)}), I, 100000, 100000},
      {"icon whose image is beyond the end", Icon({{48, 48}}, {""}), I, 48, 48},
      {"unknown bytes", std::string("\x01\0\0\0 EMF", 8), U, 0, 0},
      {"nothing", "", U, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The picture starts after other bytes, as a record's does inside a layout.
    TMemoryStream s;
    // With six bytes in front, offsets inside TIFF and icon files count from the picture's start,
    // not the stream's; a reader that mixes them up lands six bytes short.
    s.Write("prefix", 6);
    s.Write(c.bytes.data(), int32_t(c.bytes.size()));
    s.SetPosition(6);
    const TPictureSize size = FindPictureSize(s);
    EXPECT_EQ(size.Kind, c.kind);
    EXPECT_EQ(size.Width, c.width);
    EXPECT_EQ(size.Height, c.height);
    // The reader must put the position back, so that a decoder can then load the same picture.
    EXPECT_EQ(s.Position(), 6);
  }
}

TEST(PictureSize, LongChainsOfSubBlocksEndWithTheStream) {
  // A frame whose data runs on in 255-byte sub-blocks without an end: the walk stops at the
  // stream's end and keeps what it found before.
  std::string frame = ",";
  frame += LE16(0) + LE16(0) + LE16(4) + LE16(4) + std::string(1, '\0') + "\x02";
  // Each round adds a length byte and 255 data bytes, 512,000 bytes in all, with no zero length to
  // end the chain.
  for (int i = 0; i < 2000; ++i) frame += char(0xFF) + std::string(255, 'x');
  std::string gif = "GIF87a";
  // Three zero bytes mean no global colour table, so the frame follows the screen's fields
  // directly.
  gif += LE16(2) + LE16(2) + std::string(3, '\0') + frame;
  TMemoryStream s;
  s.Write(gif.data(), int32_t(gif.size()));
  s.SetPosition(0);
  const TPictureSize size = FindPictureSize(s);
  EXPECT_EQ(size.Kind, TPictureKind::GIF);
  // The 4 x 4 frame was read before its endless data and outdoes the 2 x 2 screen, which would
  // give 4.
  EXPECT_EQ(size.Pixels(), 16);
}

}  // namespace
