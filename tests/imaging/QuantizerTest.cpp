// The octree quantizer and the Stucki ditherer on pictures made here: pictures with few colours
// keep them exactly, larger ones are merged the way the tree is merged at the end, and small
// fixtures whose indices and error rows are worked out by hand show the diffusion, the
// serpentine scan and the guard entries (the sanitizer build sees any step past a row).
#include "imaging/Quantizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/os/Exception.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint32_t kBlack = 0xFF000000u;

constexpr uint32_t Opaque(uint32_t r, uint32_t g, uint32_t b) {
  return kBlack | r << 16 | g << 8 | b;
}
constexpr uint32_t Grey(uint32_t v) { return Opaque(v, v, v); }

// What a palette entry holds before BuildPalette: alpha 0x12 never comes out of the quantizer.
constexpr uint32_t Untouched(uint32_t i) { return 0x12000000u | i * 0x010101u; }

struct Picture {
  int32_t Width;
  int32_t Height;
  std::vector<uint32_t> Pixels;  // row by row
};

struct Reduced {
  std::vector<uint32_t> Palette;  // 256 entries
  std::vector<uint8_t> Indices;   // row by row
};

// Both passes, as the GDI+ glue runs them, on a 256-entry palette of Untouched entries.
Reduced Reduce(TQuantizer& q, const Picture& p) {
  q.CollectColors(p.Pixels.data(), p.Width * 4, p.Width, p.Height);
  Reduced r;
  for (uint32_t i = 0; i < 256; ++i) r.Palette.push_back(Untouched(i));
  q.BuildPalette(r.Palette.data(), 256);
  r.Indices.assign(p.Pixels.size(), 0xEE);
  q.MapPixels(p.Pixels.data(), p.Width * 4, p.Width, p.Height, r.Indices.data(), p.Width);
  return r;
}

// The number of leading entries that BuildPalette set.
int32_t SetEntries(const std::vector<uint32_t>& palette) {
  int32_t n = 0;
  while (n < 255 && palette[n] != Untouched(n)) ++n;
  return n;
}

// The order of the octree's leaves: the channels' bits interleaved from the top.
uint32_t TreeOrder(uint32_t c) {
  uint32_t key = 0;
  for (int bit = 7; bit >= 0; --bit) {
    key = key << 3 | ((c >> (16 + bit)) & 1) << 2 | ((c >> (8 + bit)) & 1) << 1 | ((c >> bit) & 1);
  }
  return key;
}

uint32_t NextRandom(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Every colour in `colours` once, then as many again in a scrambled order, 17 pixels to a row.
Picture PictureOf(const std::vector<uint32_t>& colours) {
  Picture p{17, 0, {}};
  uint32_t seed = 2463534242u;
  const size_t n = colours.size();
  const size_t total = (n * 3 + 16) / 17 * 17;
  for (size_t i = 0; i < total; ++i) {
    p.Pixels.push_back(i < n ? colours[i] : colours[NextRandom(seed) % n]);
  }
  p.Height = int32_t(p.Pixels.size() / 17);
  return p;
}

// n distinct opaque colours spread through the cube.
std::vector<uint32_t> DistinctColours(uint32_t n) {
  std::vector<uint32_t> colours;
  for (uint32_t k = 0; k < n; ++k) colours.push_back(Opaque(k, 255 - (k * 3) % 256, (k * 7) % 256));
  return colours;
}

// --- construction

TEST(OctreeQuantizer, ConstructorChecksTheColourCountBeforeTheColourBits) {
  const std::u16string colours = u"The number of colors should be less than 256";
  const std::u16string tooFew = u"The number of colors should be at least 2";
  const std::u16string bits = u"This should be between 1 and 8";
  struct Case {
    int32_t Limit, Bits;
    std::u16string Message;  // empty: accepted
  } cases[] = {
      {256, 8, colours}, {255, 0, bits},  {255, 9, bits},  {256, 0, colours},
      {300, 9, colours}, {1, 8, tooFew},  {0, 0, tooFew},  {255, 8, u""},
      {2, 1, u""},       {255, -1, bits}, {-5, 8, tooFew}, {1000, 3, colours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Limit << ", " << c.Bits);
    try {
      TOctreeQuantizer q(c.Limit, c.Bits);
      EXPECT_TRUE(c.Message.empty()) << "accepted";
      EXPECT_EQ(q.ColorLimit, c.Limit);
      EXPECT_EQ(q.Octree->ColorBits, c.Bits);
      EXPECT_FALSE(q.OnePass);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
  }
}

TEST(OctreeQuantizer, APaletteWithoutTheReservedEntryIsRefused) {
  TOctreeQuantizer q(16, 8);
  const uint32_t pixel = Grey(7);
  q.CollectColors(&pixel, 4, 1, 1);
  std::vector<uint32_t> palette(16, 0);
  EXPECT_THROW(q.BuildPalette(palette.data(), 16), Exception);
  palette.resize(17, 0);
  q.BuildPalette(palette.data(), 17);
  EXPECT_EQ(palette[0], pixel);
  EXPECT_EQ(palette[16], kBlack);
}

// --- palettes

TEST(OctreeQuantizer, UpTo254ColoursKeepTheirOwnEntries) {
  for (uint32_t n : {1u, 2u, 37u, 200u, 254u}) {
    SCOPED_TRACE(testing::Message() << n << " colours");
    const std::vector<uint32_t> colours = DistinctColours(n);
    const Picture p = PictureOf(colours);
    TOctreeQuantizer q(255, 8);
    const Reduced r = Reduce(q, p);

    ASSERT_EQ(SetEntries(r.Palette), int32_t(n));
    EXPECT_EQ(std::set<uint32_t>(r.Palette.begin(), r.Palette.begin() + n),
              std::set<uint32_t>(colours.begin(), colours.end()));
    for (uint32_t i = 1; i < n; ++i) {
      EXPECT_LT(TreeOrder(r.Palette[i - 1]), TreeOrder(r.Palette[i])) << "entry " << i;
    }
    for (uint32_t i = n; i < 255; ++i) EXPECT_EQ(r.Palette[i], Untouched(i)) << "entry " << i;
    EXPECT_EQ(r.Palette[255], kBlack);
    // Each pixel is its own entry's colour, so no error is ever spread.
    for (size_t i = 0; i < p.Pixels.size(); ++i) {
      ASSERT_EQ(r.Palette[r.Indices[i]], p.Pixels[i]) << "pixel " << i;
    }
  }
}

TEST(OctreeQuantizer, MoreColoursMergeToAtMost254Leaves) {
  std::vector<uint32_t> cube;  // 4096 colours, 16 steps a channel
  for (uint32_t i = 0; i < 4096; ++i)
    cube.push_back(Opaque((i >> 8) * 17, (i >> 4 & 15) * 17, (i & 15) * 17));
  std::vector<uint32_t> noise;
  uint32_t seed = 88172645u;
  for (int i = 0; i < 3000; ++i) noise.push_back(kBlack | (NextRandom(seed) & 0xFFFFFF));
  struct Case {
    const char* Name;
    std::vector<uint32_t> Colours;
  } cases[] = {{"255 colours", DistinctColours(255)}, {"cube", cube}, {"noise", noise}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Picture p = PictureOf(c.Colours);
    TOctreeQuantizer q(255, 8);
    const Reduced r = Reduce(q, p);
    const int32_t n = SetEntries(r.Palette);
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 254);
    EXPECT_EQ(q.Octree->LeafCount, n);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(r.Palette[i] >> 24, 0xFFu) << "entry " << i;
    for (int32_t i = n; i < 255; ++i) EXPECT_EQ(r.Palette[i], Untouched(i)) << "entry " << i;
    EXPECT_EQ(r.Palette[255], kBlack);
    for (size_t i = 0; i < r.Indices.size(); ++i) ASSERT_LT(r.Indices[i], n) << "pixel " << i;
  }
}

TEST(OctreeQuantizer, AUniformPictureIsEntry0WithNoErrorDiffused) {
  const uint32_t colour = Opaque(10, 200, 30);
  const Picture p{7, 3, std::vector<uint32_t>(21, colour)};
  TOctreeQuantizer q(255, 8);
  const Reduced r = Reduce(q, p);
  ASSERT_EQ(SetEntries(r.Palette), 1);
  EXPECT_EQ(r.Palette[0], colour);
  EXPECT_EQ(r.Palette[255], kBlack);
  EXPECT_THAT(r.Indices, ElementsAreArray(std::vector<uint8_t>(21, 0)));

  // The error rows stay zero row after row.
  TOctreeColorLookup lookup(q);
  TStuckiDitherer d(7, lookup);
  std::vector<uint8_t> row(7, 0xEE);
  for (int32_t y = 0; y < 3; ++y) {
    d.DitherRows(p.Pixels.data() + y * 7, 0, 1, row.data(), 0);
    EXPECT_THAT(row, ElementsAreArray(std::vector<uint8_t>(7, 0)));
    for (auto& channel : d.ErrorRows) {
      for (auto& errors : channel) {
        EXPECT_EQ(std::count(errors.get(), errors.get() + 11, 0), 11) << "row " << y;
      }
    }
  }
}

TEST(OctreeQuantizer, TransparentPixelsAreCollectedAndMappedByTheirColour) {
  const uint32_t red = Opaque(255, 0, 0), blue = Opaque(0, 0, 255);
  // Blue only ever comes transparent or half transparent; red also as alpha 0.
  const Picture p{
      4, 2, {red, red, 0x000000FFu, 0x000000FFu, 0x00FF0000u, red, 0x800000FFu, 0x000000FFu}};
  TOctreeQuantizer q(255, 8);
  const Reduced r = Reduce(q, p);
  ASSERT_EQ(SetEntries(r.Palette), 2);
  EXPECT_EQ(r.Palette[0], blue);  // child 1 of the root comes before child 4
  EXPECT_EQ(r.Palette[1], red);
  EXPECT_THAT(r.Indices, ElementsAre(1, 1, 0, 0, 1, 1, 0, 0));

  // Asked directly, an alpha-0 pixel is the reserved entry and gets no colour.
  uint32_t colour = 0x5A5A5A5Au;
  EXPECT_EQ(q.PixelIndex(0x000000FFu, colour), 255);
  EXPECT_EQ(colour, 0x5A5A5A5Au);
  EXPECT_EQ(q.PixelIndex(0x010000FFu, colour), 0);
  EXPECT_EQ(colour, blue);

  TOctreeQuantizer small(16, 8);
  EXPECT_EQ(small.PixelIndex(0x00123456u, colour), 16);
}

TEST(OctreeQuantizer, RowsAreFoundByTheirStrideAlsoUpwards) {
  // Three rows of three pixels, stored bottom-up with a fourth pixel of padding per row; the
  // indices go to rows of five bytes, whose padding must stay as it was.
  const uint32_t a = Opaque(1, 2, 3), b = Opaque(200, 10, 10), c = Opaque(10, 200, 10),
                 d = Opaque(10, 10, 200), pad = Opaque(99, 99, 99);
  const std::vector<uint32_t> memory = {c, d, a, pad, b, c, d, pad, a, b, c, pad};
  const uint32_t* top = memory.data() + 8;  // row 0 is the last in memory
  TOctreeQuantizer q(255, 8);
  q.CollectColors(top, -16, 3, 3);
  std::vector<uint32_t> palette(256, 0);
  q.BuildPalette(palette.data(), 256);
  std::vector<uint8_t> out(15, 0xEE);
  q.MapPixels(top, -16, 3, 3, out.data(), 5);
  const uint32_t want[3][3] = {{a, b, c}, {b, c, d}, {c, d, a}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(palette[out[y * 5 + x]], want[y][x]) << x << "," << y;
    EXPECT_EQ(out[y * 5 + 3], 0xEE);
    EXPECT_EQ(out[y * 5 + 4], 0xEE);
  }
  EXPECT_EQ(std::count(palette.begin(), palette.end(), pad), 0) << "the padding was collected";
}

// A leaf holding more pixels than a 32-bit sum of 255s can count keeps its colour.
TEST(OctreeQuantizer, AHugeLeafKeepsItsColour) {
  const uint32_t white = 0xFFFFFFFFu;
  TOctreeQuantizer q(255, 8);
  // One pixel read again and again through a stride of 0.
  q.CollectColors(&white, 0, 1, 16843010);
  std::vector<uint32_t> palette(256, 0);
  q.BuildPalette(palette.data(), 256);
  EXPECT_EQ(palette[0], white);
  EXPECT_EQ(q.Octree->LastLeaf->PixelCount, 16843010u);
}

// --- the tree

TEST(Octree, MergesTheNewestNodeOfTheDeepestLevelFirst) {
  // Two colour bits: the top two bits of red pick the path, so A, B share the root's child 0
  // and C, D its child 4. Averages are in red only and round down.
  const uint32_t A = Opaque(0x00, 0, 0), B = Opaque(0x40, 0, 0), C = Opaque(0x80, 0, 0),
                 D = Opaque(0xC0, 0, 0);
  struct Case {
    std::vector<uint32_t> Order;
    int32_t Limit;
    std::vector<uint32_t> Palette;
  } cases[] = {
      // C made the root's child 4 last: it is merged first, (128 + 128 + 192) / 3 = 149.
      {{A, B, C, C, D}, 4, {A, B, C, D}},
      {{A, B, C, C, D}, 3, {A, B, Opaque(149, 0, 0)}},
      {{A, B, C, C, D}, 2, {Opaque(32, 0, 0), Opaque(149, 0, 0)}},
      {{A, B, C, C, D}, 1, {Opaque(102, 0, 0)}},
      // Made the other way round, A, B, A merge first: 64 / 3 = 21.
      {{C, D, A, B, A}, 3, {Opaque(21, 0, 0), C, D}},
      {{C, D, A, B, A}, 2, {Opaque(21, 0, 0), Opaque(160, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.Limit << ", first " << std::hex << c.Order[0]);
    TOctree tree(2, 4);
    for (uint32_t pixel : c.Order) tree.InsertColor(pixel);
    EXPECT_EQ(tree.LeafCount, 4);
    EXPECT_THAT(tree.MakePalette(c.Limit), ElementsAreArray(c.Palette));
    EXPECT_EQ(tree.LeafCount, int32_t(c.Palette.size()));
    if (c.Limit < 4) {
      EXPECT_EQ(tree.LastLeaf, nullptr) << "a merge leaves no last leaf";
    }
  }
}

TEST(Octree, ARunOfOneColourGoesToTheLastLeafUntilAMergeFreesIt) {
  TOctree tree(2, 4);
  const uint32_t A = Opaque(0x00, 0, 0), B = Opaque(0x40, 0, 0);
  tree.InsertColor(A);
  TOctreeNode* leaf = tree.LastLeaf;
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(tree.LastColor, A);
  tree.InsertColor(A);
  EXPECT_EQ(leaf->PixelCount, 2u);
  // The same colour with another alpha is another value, but the same leaf.
  tree.InsertColor(A & 0x00FFFFFF);
  EXPECT_EQ(leaf->PixelCount, 3u);
  EXPECT_EQ(tree.LastColor, A & 0x00FFFFFF);
  tree.InsertColor(B);
  tree.InsertColor(B);
  // The merge frees both leaves; the next B walks down to the merged node.
  ASSERT_TRUE(tree.MergeDeepestNode());
  EXPECT_EQ(tree.LastLeaf, nullptr);
  tree.InsertColor(B);
  EXPECT_EQ(tree.LeafCount, 1);
  EXPECT_EQ(tree.Root->Children[0]->PixelCount, 6u);
  EXPECT_EQ(tree.LastLeaf, tree.Root->Children[0].get());
}

TEST(Octree, FindIndexFallsBackToTheHighestChild) {
  // Only the root's child 4 exists, holding C (its child 0) and D (its child 4).
  const uint32_t C = Opaque(0x80, 0, 0), D = Opaque(0xC0, 0, 0);
  TOctreeQuantizer q(255, 2);
  q.CollectColors(std::vector<uint32_t>{C, D}.data(), 8, 2, 1);
  std::vector<uint32_t> palette(256, 0);
  q.BuildPalette(palette.data(), 256);
  struct Case {
    uint32_t Pixel;
    uint8_t Index;
    uint32_t Colour;
  } cases[] = {
      {C, 0, C},
      {Opaque(0xBF, 0x3F, 0x3F), 0, C},  // below the root's child 4 and C's child 0
      {Opaque(0x00, 0, 0), 0, C},        // no child 0: child 4, then its child 0
      {Opaque(0x40, 0, 0), 1, D},        // no child 0: child 4, then its child 4
      {Opaque(0xA0, 0x40, 0), 1, D},     // child 4, whose child 2 is missing: its child 4
      {Opaque(0x00, 0xFF, 0xFF), 1, D},  // no child 3: child 4, no child 3 there: child 4
  };
  for (const Case& c : cases) {
    uint32_t colour = 0;
    EXPECT_EQ(q.PixelIndex(c.Pixel, colour), c.Index) << std::hex << c.Pixel;
    EXPECT_EQ(colour, c.Colour) << std::hex << c.Pixel;
  }
  // A tree with no colour at all answers with the root's entry and no colour.
  TOctreeQuantizer empty(255, 8);
  uint32_t colour = 0x5A5A5A5Au;
  EXPECT_EQ(empty.PixelIndex(Grey(9), colour), 0);
  EXPECT_EQ(colour, 0x5A5A5A5Au);
}

// The octree as it reads plainly: every colour collected first, all merging in MakePalette.
// TOctree merges a level as soon as it is sure to be merged whole; this shows that it makes
// the same palette and finds the same entries.
class LateMergeOctree {
 public:
  explicit LateMergeOctree(int bits) : FBits(bits) { FRoot = Make(0); }
  void Insert(uint32_t p) {
    Node* node = FRoot.get();
    for (int level = 0; !node->Leaf; ++level) {
      std::unique_ptr<Node>& child = node->Children[Child(p, level)];
      if (!child) child = Make(level + 1);
      node = child.get();
    }
    ++node->Count;
    node->Red += (p >> 16) & 255;
    node->Green += (p >> 8) & 255;
    node->Blue += p & 255;
  }
  std::vector<uint32_t> Palette(int limit) {
    while (FLeaves > limit) {
      int level = FBits - 1;
      while (level >= 0 && !FLists[level]) --level;
      if (level < 0) break;
      Node* n = FLists[level];
      FLists[level] = n->Next;
      n->Red = n->Green = n->Blue = 0;
      int children = 0;
      for (std::unique_ptr<Node>& child : n->Children) {
        if (!child) continue;
        n->Red += child->Red;
        n->Green += child->Green;
        n->Blue += child->Blue;
        n->Count += child->Count;
        child.reset();
        ++children;
      }
      n->Leaf = true;
      FLeaves -= children - 1;
    }
    std::vector<uint32_t> list;
    Collect(FRoot.get(), list);
    return list;
  }
  int Index(uint32_t p, uint32_t& colour) const {
    const Node* node = FRoot.get();
    for (int level = 0; !node->Leaf; ++level) {
      const Node* next = node->Children[Child(p, level)].get();
      for (int i = 7; !next && i >= 0; --i) next = node->Children[i].get();
      if (!next) return node->Entry;
      node = next;
    }
    colour = Average(*node);
    return node->Entry;
  }
  int Leaves() const { return FLeaves; }

 private:
  struct Node {
    std::unique_ptr<Node> Children[8];
    uint64_t Red = 0, Green = 0, Blue = 0;
    uint32_t Count = 0;
    bool Leaf = false;
    Node* Next = nullptr;
    int Entry = 0;
  };
  static int Child(uint32_t p, int level) {
    const int s = 7 - level;
    return int((p >> (16 + s) & 1) << 2 | (p >> (8 + s) & 1) << 1 | (p >> s & 1));
  }
  static uint32_t Average(const Node& n) {
    return Opaque(uint32_t(n.Red / n.Count), uint32_t(n.Green / n.Count),
                  uint32_t(n.Blue / n.Count));
  }
  std::unique_ptr<Node> Make(int level) {
    auto n = std::make_unique<Node>();
    if (level == FBits) {
      n->Leaf = true;
      ++FLeaves;
    } else {
      n->Next = FLists[level];
      FLists[level] = n.get();
    }
    return n;
  }
  void Collect(Node* n, std::vector<uint32_t>& list) {
    if (n->Leaf) {
      n->Entry = int(list.size());
      list.push_back(Average(*n));
      return;
    }
    for (std::unique_ptr<Node>& child : n->Children) {
      if (child) Collect(child.get(), list);
    }
  }

  int FBits;
  int FLeaves = 0;
  Node* FLists[8] = {};
  std::unique_ptr<Node> FRoot;
};

TEST(Octree, MergingWhileCollectingGivesThePaletteOfMergingAtTheEnd) {
  struct Kind {
    const char* Name;
    uint32_t Mask;  // the bits of each pixel left random
    uint32_t Base;
  } kinds[] = {
      {"any colour", 0xFFFFFF, kBlack},
      {"a corner of the cube", 0x1F3F0F, 0xFF804020u},
      {"low bits only", 0x070707, 0xFF606060u},
      {"any alpha", 0xFFFFFFFF, 0},
  };
  for (const Kind& kind : kinds) {
    for (int32_t bits : {1, 3, 6, 8}) {
      for (int32_t limit : {2, 3, 17, 255}) {
        SCOPED_TRACE(testing::Message() << kind.Name << ", " << bits << " bits, limit " << limit);
        uint32_t seed = uint32_t(2654435761u * (bits + 1) + limit);
        std::vector<uint32_t> pixels(41 * 29);
        for (size_t i = 0; i < pixels.size(); ++i) {
          // With runs of one colour, as pictures have them.
          const bool run = i > 0 && NextRandom(seed) % 4 == 0;
          pixels[i] = run ? pixels[i - 1] : kind.Base | (NextRandom(seed) & kind.Mask);
        }
        TOctreeQuantizer q(limit, bits);
        LateMergeOctree model(bits);
        q.CollectColors(pixels.data(), 41 * 4, 41, 29);
        for (uint32_t p : pixels) model.Insert(p);
        std::vector<uint32_t> palette(256, 0);
        q.BuildPalette(palette.data(), 256);
        const std::vector<uint32_t> want = model.Palette(limit - 1);
        ASSERT_EQ(q.Octree->LeafCount, model.Leaves());
        EXPECT_THAT(std::vector<uint32_t>(palette.begin(), palette.begin() + want.size()),
                    ElementsAreArray(want));
        // Every pixel, and colours the picture does not have, find the same entries.
        for (int i = 0; i < 3000; ++i) {
          const uint32_t p =
              i < int(pixels.size()) ? pixels[i] | kBlack : kBlack | (NextRandom(seed) & 0xFFFFFF);
          uint32_t got = 0, expected = 0;
          ASSERT_EQ(q.PixelIndex(p, got), model.Index(p, expected)) << std::hex << p;
          ASSERT_EQ(got, expected) << std::hex << p;
        }
      }
    }
  }
}

// --- the ditherers

// Asks nothing of a quantizer: grey levels below 128 become entry 0 (black), the rest entry 1
// (white). Every colour asked is recorded.
class ThresholdLookup : public TColorLookup {
 public:
  uint8_t NearestEntry(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                       uint8_t& B) override {
    Asked.push_back(Opaque(Red, Green, Blue));
    const uint8_t index = Red < 128 ? 0 : 1;
    R = G = B = index ? 255 : 0;
    return index;
  }
  std::vector<uint32_t> Asked;
};

// Gives back the colour asked (no error), with the next index each time.
class EchoLookup : public TColorLookup {
 public:
  uint8_t NearestEntry(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                       uint8_t& B) override {
    Asked.push_back(Opaque(Red, Green, Blue));
    R = Red;
    G = Green;
    B = Blue;
    return uint8_t(Asked.size() - 1);
  }
  std::vector<uint32_t> Asked;
};

std::vector<int32_t> Row(const T5by3Ditherer& d, int channel, int row) {
  const int32_t* p = d.ErrorRows[channel][row].get();
  return std::vector<int32_t>(p, p + d.RowWidth + 4);
}

TEST(DitherEngine, OddRowsRunFromRightToLeft) {
  const Picture p{
      3, 3, {Grey(1), Grey(2), Grey(3), Grey(4), Grey(5), Grey(6), Grey(7), Grey(8), Grey(9)}};
  EchoLookup lookup;
  TStuckiDitherer d(3, lookup);
  std::vector<uint8_t> out(9, 0xEE);
  d.DitherRows(p.Pixels.data(), 12, 3, out.data(), 3);
  EXPECT_THAT(lookup.Asked, ElementsAre(Grey(1), Grey(2), Grey(3), Grey(6), Grey(5), Grey(4),
                                        Grey(7), Grey(8), Grey(9)));
  EXPECT_THAT(out, ElementsAre(0, 1, 2, 5, 4, 3, 6, 7, 8));
  // After three rows the next one would run from the right.
  EXPECT_EQ(d.ScanStep, -1);
  EXPECT_EQ(d.ScanColumn, 2);
}

TEST(StuckiDitherer, SpreadsTheKernelInTheDirectionOfTheScan) {
  // One unit of error at column 2 of a row of five; entries are columns -2 to 6.
  struct Case {
    bool OddRow;
    std::vector<int32_t> Current, Next, AfterNext;
  } cases[] = {
      {false,
       {0, 0, 0, 0, 0, 8, 4, 0, 0},
       {0, 0, 2, 4, 8, 4, 2, 0, 0},
       {0, 0, 1, 2, 4, 2, 1, 0, 0}},
      {true, {0, 0, 4, 8, 0, 0, 0, 0, 0}, {0, 0, 2, 4, 8, 4, 2, 0, 0}, {0, 0, 1, 2, 4, 2, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.OddRow ? "right to left" : "left to right");
    EchoLookup lookup;
    TStuckiDitherer d(5, lookup);
    EXPECT_EQ(d.WeightSum, 42);
    uint8_t r, g, b;
    if (c.OddRow) d.EndRow();
    // Two pixels without error bring the cursors to column 2.
    d.DitherPixel(1, 1, 1, r, g, b);
    d.DitherPixel(1, 1, 1, r, g, b);
    ASSERT_EQ(d.ScanColumn, 2);
    d.SpreadError(d.Cursors[1][0], d.Cursors[1][1], d.Cursors[1][2], 1);
    EXPECT_THAT(Row(d, 1, 0), ElementsAreArray(c.Current));
    EXPECT_THAT(Row(d, 1, 1), ElementsAreArray(c.Next));
    EXPECT_THAT(Row(d, 1, 2), ElementsAreArray(c.AfterNext));
    for (int channel : {0, 2}) {
      for (int row = 0; row < 3; ++row) {
        EXPECT_THAT(Row(d, channel, row), ElementsAreArray(std::vector<int32_t>(9, 0)));
      }
    }
  }
}

TEST(StuckiDitherer, EndRowMovesTheErrorRowsUp) {
  EchoLookup lookup;
  TStuckiDitherer d(3, lookup);
  uint8_t r, g, b;
  d.DitherPixel(1, 1, 1, r, g, b);
  d.SpreadError(d.Cursors[0][0], d.Cursors[0][1], d.Cursors[0][2], 3);  // at column 1
  const std::vector<int32_t> next = Row(d, 0, 1), afterNext = Row(d, 0, 2);
  EXPECT_THAT(next, ElementsAre(0, 6, 12, 24, 12, 6, 0));
  d.EndRow();
  EXPECT_EQ(Row(d, 0, 0), next);
  EXPECT_EQ(Row(d, 0, 1), afterNext);
  EXPECT_THAT(Row(d, 0, 2), ElementsAreArray(std::vector<int32_t>(7, 0)));
  EXPECT_EQ(d.ScanStep, -1);
  EXPECT_EQ(d.DoubleStep, -2);
  EXPECT_EQ(d.ScanColumn, 2);
  for (int channel = 0; channel < 3; ++channel) {
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(d.Cursors[channel][row], d.ErrorRows[channel][row].get() + 4);
    }
  }
}

TEST(StuckiDitherer, DiffusesAGreyPictureAsWorkedOutByHand) {
  // Grey 100 everywhere, black or white to choose from. Row 0: 100 -> black (error 100);
  // 100 + (800 + 21) / 42 = 119 -> black; 100 + (1352 + 21) / 42 = 132 -> white (error -123).
  // Row 1 from the right: 100 + (-308 + 21) / 42 = 94 -> black; 100 + (1612 + 21) / 42 = 138
  // -> white; 100 + (470 + 21) / 42 = 111 -> black.
  const Picture p{3, 2, std::vector<uint32_t>(6, Grey(100))};
  ThresholdLookup lookup;
  TStuckiDitherer d(3, lookup);
  std::vector<uint8_t> out(6, 0xEE);
  d.DitherRows(p.Pixels.data(), 12, 2, out.data(), 3);
  EXPECT_THAT(out, ElementsAre(0, 0, 1, 0, 1, 0));
  EXPECT_THAT(lookup.Asked,
              ElementsAre(Grey(100), Grey(119), Grey(132), Grey(94), Grey(138), Grey(111)));
}

TEST(OctreeQuantizer, OnePixelWideOrOneRowHighSpreadsIntoTheGuardsOnly) {
  // Black, white and three greys of 120 with room for two colours: black and the greys merge
  // to 90, white stays. Without diffusion the last grey would be 90 too; with it, its value
  // 120 + (332 + 21) / 42 = 128 picks white. A column takes the same path: there the weights
  // 8 and 4 go down instead of right.
  const std::vector<uint32_t> pixels = {Grey(0), Grey(255), Grey(120), Grey(120), Grey(120)};
  for (bool column : {false, true}) {
    SCOPED_TRACE(column ? "1 x 5" : "5 x 1");
    const Picture p{column ? 1 : 5, column ? 5 : 1, pixels};
    TOctreeQuantizer q(3, 8);
    const Reduced r = Reduce(q, p);
    ASSERT_EQ(SetEntries(r.Palette), 2);
    EXPECT_EQ(r.Palette[0], Grey(90));
    EXPECT_EQ(r.Palette[1], Grey(255));
    EXPECT_EQ(r.Palette[2], Untouched(2));
    EXPECT_EQ(r.Palette[3], kBlack);
    EXPECT_EQ(r.Palette[4], Untouched(4));
    EXPECT_THAT(r.Indices, ElementsAre(0, 1, 0, 0, 1));
  }
}

TEST(DitherEngine, AnEmptyRowOrPictureMapsNothing) {
  EchoLookup lookup;
  TStuckiDitherer d(0, lookup);
  d.DitherRows(nullptr, 0, 3, nullptr, 0);
  EXPECT_TRUE(lookup.Asked.empty());
  EXPECT_THROW(TStuckiDitherer(-1, lookup), Exception);

  TOctreeQuantizer q(255, 8);
  q.CollectColors(nullptr, 0, 0, 0);
  std::vector<uint32_t> palette(256, 7);
  q.BuildPalette(palette.data(), 256);
  EXPECT_EQ(palette[0], 7u);
  EXPECT_EQ(palette[255], kBlack);
}

}  // namespace
