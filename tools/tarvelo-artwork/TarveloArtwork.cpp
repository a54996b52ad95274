// tarvelo-artwork DIR: writes DIR/banner.png (600 x 326, 8-bit RGB, no alpha) and
// DIR/MainIcon.ico (16 x 16 and 32 x 32, 32-bit). The pictures are computed, not drawn, so the
// same program gives the same pixels on every machine.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/Exception.h"
#include "tools/tarvelo-quantize/PngFile.h"

namespace {

// 5 x 7 letters, one row per entry, the leftmost column in bit 4.
struct TGlyph {
  char Letter;
  uint8_t Rows[7];
};
// These ten letters are the ones that the two banner words and the icon use, so a new word needs
// its missing letters added here, or Text leaves gaps. Row 0x1F sets all five dots, 0x04 only the
// middle one, which together make the T.
constexpr TGlyph kGlyphs[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
};

const TGlyph* GlyphOf(char c) {
  for (const TGlyph& g : kGlyphs) {
    if (g.Letter == c) return &g;
  }
  return nullptr;  // a blank
}

struct TRgb {
  double R, G, B;
};

// Linear per channel: t 0 gives a, t 1 gives b. t is not clamped here.
TRgb Mix(TRgb a, TRgb b, double t) {
  return {a.R + (b.R - a.R) * t, a.G + (b.G - a.G) * t, a.B + (b.B - a.B) * t};
}

class TCanvasRgb {
 public:
  TCanvasRgb(int w, int h) : W(w), H(h), Pixels(size_t(w) * size_t(h)) {}
  int W, H;
  std::vector<TRgb> Pixels;

  // At does no range check, so its callers keep x and y inside the canvas; Blend checks first and
  // drops dots that fall outside.
  TRgb& At(int x, int y) { return Pixels[size_t(y) * size_t(W) + size_t(x)]; }
  void Blend(int x, int y, TRgb c, double alpha) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    At(x, y) = Mix(At(x, y), c, alpha);
  }
  // Text in block letters Scale pixels to a dot, centred on CentreX, its top at Top.
  void Text(const std::string& text, int scale, int centreX, int top, TRgb c, double alpha) {
    // A letter takes six dots, five for the shape and one for the gap, and the last gap is taken
    // off. TARVELO at scale 10 is 7 * 60 - 10 = 410 wide, so centred on 300 it starts at 95.
    const int width = int(text.size()) * 6 * scale - scale;
    int left = centreX - width / 2;
    for (char letter : text) {
      if (const TGlyph* g = GlyphOf(letter)) {
        for (int row = 0; row < 7; ++row) {
          for (int col = 0; col < 5; ++col) {
            if (!(g->Rows[row] >> (4 - col) & 1)) continue;
            for (int y = 0; y < scale; ++y) {
              for (int x = 0; x < scale; ++x)
                Blend(left + col * scale + x, top + row * scale + y, c, alpha);
            }
          }
        }
      }
      // The step is taken for a letter without a glyph too, which is what makes it a blank.
      left += 6 * scale;
    }
  }
};

const TRgb kDeep{22, 50, 92};
const TRgb kTeal{31, 138, 143};
const TRgb kWhite{255, 255, 255};
const TRgb kShadow{8, 20, 40};

// The clamp comes before the rounding, so 255.4 or -3 ends as 255 or 0 instead of wrapping round
// in the narrow type.
uint8_t Byte(double v) { return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

void WriteBanner(const std::string& path) {
  TCanvasRgb c(600, 326);
  for (int y = 0; y < c.H; ++y) {
    for (int x = 0; x < c.W; ++x) {
      // A diagonal gradient with a soft light from the upper middle.
      const double t = (double(x) / c.W * 0.6 + double(y) / c.H * 0.4);
      TRgb p = Mix(kDeep, kTeal, t);
      const double dx = (x - 300.0) / 300.0, dy = (y - 60.0) / 220.0;
      // The glow is strongest at (300, 60), where 18 percent white is mixed in, and fades with the
      // squared distance.
      const double glow = std::exp(-(dx * dx + dy * dy) * 1.5) * 0.18;
      c.At(x, y) = Mix(p, kWhite, glow);
    }
  }
  // Each shadow is drawn before its white word and a little lower and to the right, so the word
  // covers most of it.
  c.Text("TARVELO", 10, 303, 83, kShadow, 0.35);
  c.Text("TARVELO", 10, 300, 80, kWhite, 1.0);
  // The rule lies in the gap between the words: TARVELO ends above row 150 (80 + 7 * 10) and
  // DOWNLOADER starts at 191.
  for (int x = 150; x < 450; ++x) c.Blend(x, 172, kWhite, 0.55);
  c.Text("DOWNLOADER", 5, 301, 193, kShadow, 0.3);
  c.Text("DOWNLOADER", 5, 300, 191, kWhite, 0.92);

  TPngWriter png(path, c.W, c.H, PNG_COLOR_TYPE_RGB, 8, false, {}, 9);
  std::vector<uint8_t> row(size_t(c.W) * 3);
  for (int y = 0; y < c.H; ++y) {
    for (int x = 0; x < c.W; ++x) {
      const TRgb& p = c.At(x, y);
      row[size_t(x) * 3] = Byte(p.R);
      row[size_t(x) * 3 + 1] = Byte(p.G);
      row[size_t(x) * 3 + 2] = Byte(p.B);
    }
    png.WriteRow(row.data());
  }
  png.Finish();
}

// Low byte first, as icon files want it on any machine: 0x1234 becomes 34 12.
void Put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8 & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i) & 0xFF);
}

// One icon image: a BITMAPINFOHEADER of double height, BGRA rows bottom-up, then an empty
// AND mask (the alpha channel decides).
std::string IconImage(int size) {
  // Size 16 gives scale 2: the T is 10 x 14 pixels and starts at (3, 1). A size below 8 would give
  // scale 0 and no letter.
  const int scale = size / 8;
  const double radius = size / 5.0;
  std::string bits;
  Put32(bits, 40);
  Put32(bits, uint32_t(size));
  // The height counts the colour rows and the mask rows together, hence twice the size.
  Put32(bits, uint32_t(size * 2));
  Put16(bits, 1);
  Put16(bits, 32);
  // Six zero fields, from the compression to the colour counts, fill the header up to its 40
  // bytes.
  for (int i = 0; i < 6; ++i) Put32(bits, 0);
  TCanvasRgb c(size, size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) c.At(x, y) = Mix(kDeep, kTeal, double(x + y) / (2.0 * size));
  }
  c.Text("T", scale, size / 2, (size - 7 * scale) / 2, kWhite, 1.0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      // Rounded corners: the distance from the nearest corner circle's centre.
      const double cx = std::fmin(std::fmax(x + 0.5, radius), size - radius);
      const double cy = std::fmin(std::fmax(y + 0.5, radius), size - radius);
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      const double alpha = std::fmin(1.0, std::fmax(0.0, radius - d + 0.5));
      const TRgb& p = c.At(x, y);
      bits += char(Byte(p.B));
      bits += char(Byte(p.G));
      bits += char(Byte(p.R));
      bits += char(Byte(alpha * 255));
    }
  }
  // One bit per pixel, each row padded to 4 bytes: both sizes get a stride of 4, so the masks take
  // 64 and 128 bytes.
  const int maskStride = ((size + 31) / 32) * 4;
  bits.append(size_t(maskStride) * size_t(size), '\0');
  return bits;
}

void WriteIcon(const std::string& path) {
  const int sizes[] = {16, 32};
  std::vector<std::string> images;
  for (int size : sizes) images.push_back(IconImage(size));
  std::string file;
  Put16(file, 0);
  Put16(file, 1);  // icon
  Put16(file, uint32_t(images.size()));
  // The images follow the 6-byte header and the 16-byte entries: the first starts at 38 and, being
  // 40 + 1024 + 64 = 1128 bytes long, puts the second at 1166.
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Width and height have one byte each, so a size above 255 would not fit as it stands.
    file += char(sizes[i]);
    file += char(sizes[i]);
    file += '\0';  // no palette
    file += '\0';
    Put16(file, 1);
    Put16(file, 32);
    Put32(file, uint32_t(images[i].size()));
    Put32(file, offset);
    offset += uint32_t(images[i].size());
  }
  for (const std::string& image : images) file += image;
  std::ofstream out(path, std::ios::binary);
  out.write(file.data(), std::streamsize(file.size()));
  // A failed open or write leaves the stream in a failed state, so this one check after the flush
  // covers them all.
  if (!out.flush()) throw Exception(Utf8ToText(path + ": cannot write"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvelo-artwork DIR\n");
    return 2;
  }
  try {
    const std::string dir = argv[1];
    WriteBanner(dir + "/banner.png");
    WriteIcon(dir + "/MainIcon.ico");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvelo-artwork: %s\n", e.what());
    return 1;
  }
  return 0;
}
