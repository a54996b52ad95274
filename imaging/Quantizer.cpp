#include "imaging/Quantizer.h"

#include <algorithm>
#include <limits>

#include "platform/os/Exception.h"

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

const uint32_t* SourceRow(const uint32_t* data, ptrdiff_t stride, int32_t y) {
  return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(data) + y * stride);
}

uint8_t* TargetRow(uint8_t* data, ptrdiff_t stride, int32_t y) { return data + y * stride; }

// The path of a colour down the tree: the child below a node at level L is 4 r + 2 g + b for
// the bits 7 - L of red, green and blue. The bits are interleaved once, through three tables,
// so that level L's child is the three bits 21 - 3 L to 23 - 3 L of the path.
struct TPathTables {
  uint32_t Red[256], Green[256], Blue[256];
};

constexpr TPathTables MakePathTables() {
  TPathTables t{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t spread = 0;
    for (int bit = 0; bit < 8; ++bit) spread |= ((v >> bit) & 1) << (3 * bit);
    t.Red[v] = spread << 2;
    t.Green[v] = spread << 1;
    t.Blue[v] = spread;
  }
  return t;
}

constexpr TPathTables kPath = MakePathTables();

uint32_t PathOf(uint32_t pixel) {
  return kPath.Red[(pixel >> 16) & 0xFF] | kPath.Green[(pixel >> 8) & 0xFF] |
         kPath.Blue[pixel & 0xFF];
}

int ChildAt(uint32_t path, int32_t level) { return int(path >> (21 - 3 * level)) & 7; }

uint8_t Clamp(int32_t value) { return uint8_t(std::clamp(value, 0, 255)); }

// The Stucki kernel: Error times the weight added at each offset from the pixel's entry in
// the current row and the two below it, offsets counting in the direction of the scan (s is
// +1 or -1, d twice that): +1 is the next pixel to be visited.
//
//   current        .  .  *  8  4
//   next           2  4  8  4  2
//   after next     1  2  4  2  1
inline void StuckiSpread(int32_t* current, int32_t* next, int32_t* afterNext, int32_t error,
                         ptrdiff_t s, ptrdiff_t d) {
  if (error == 0) return;
  const int32_t e2 = error * 2, e4 = error * 4, e8 = error * 8;
  current[s] += e8;
  current[d] += e4;
  next[-d] += e2;
  next[-s] += e4;
  next[0] += e8;
  next[s] += e4;
  next[d] += e2;
  afterNext[-d] += error;
  afterNext[-s] += e2;
  afterNext[0] += e4;
  afterNext[s] += e2;
  afterNext[d] += error;
}

}  // namespace

// --- TQuantizer

void TQuantizer::AddPixel(uint32_t) {}

void TQuantizer::CollectColors(const uint32_t* Data, ptrdiff_t Stride, int32_t Width,
                               int32_t Height) {
  for (int32_t y = 0; y < Height; ++y) {
    const uint32_t* row = SourceRow(Data, Stride, y);
    for (int32_t x = 0; x < Width; ++x) AddPixel(row[x]);
  }
}

void TQuantizer::MapPixels(const uint32_t* Data, ptrdiff_t Stride, int32_t Width, int32_t Height,
                           uint8_t* Output, ptrdiff_t OutputStride) {
  TOctreeColorLookup lookup(*this);
  TStuckiDitherer ditherer(Width, lookup);
  ditherer.DitherRows(Data, Stride, Height, Output, OutputStride);
}

// --- TOctreeNode

TOctreeNode::TOctreeNode(int32_t Level, TOctree& Tree) {
  if (Level == Tree.FLeafLevel) {
    IsLeaf = true;
    ++Tree.LeafCount;
  } else {
    NextInLevel = Tree.LevelLists[Level];
    Tree.LevelLists[Level] = this;
    ++Tree.FLevelCounts[Level];
  }
}

void TOctreeNode::InsertColor(uint32_t Pixel, int32_t Level, TOctree& Tree) {
  Tree.FLastPath = PathOf(Pixel);
  TOctreeNode* node = this;
  // The walk down, one level per step.
  while (!node->IsLeaf) {
    std::unique_ptr<TOctreeNode>& child = node->Children[ChildAt(Tree.FLastPath, Level)];
    ++Level;
    if (!child) child = Tree.NewNode(Level);
    node = child.get();
  }
  node->Accumulate(Pixel);
  Tree.LastLeaf = node;
}

void TOctreeNode::Accumulate(uint32_t Pixel) {
  ++PixelCount;
  RedSum += (Pixel >> 16) & 0xFF;
  GreenSum += (Pixel >> 8) & 0xFF;
  BlueSum += Pixel & 0xFF;
  FColor = 0;
}

int32_t TOctreeNode::Merge() {
  RedSum = GreenSum = BlueSum = 0;
  int32_t count = 0;
  for (std::unique_ptr<TOctreeNode>& child : Children) {
    if (!child) continue;
    RedSum += child->RedSum;
    GreenSum += child->GreenSum;
    BlueSum += child->BlueSum;
    PixelCount += child->PixelCount;
    child.reset();
    ++count;
  }
  IsLeaf = true;
  FColor = 0;
  return count - 1;
}

uint32_t TOctreeNode::AverageColor() const {
  if (PixelCount == 0) return kOpaque;
  return kOpaque | uint32_t(RedSum / PixelCount) << 16 | uint32_t(GreenSum / PixelCount) << 8 |
         uint32_t(BlueSum / PixelCount);
}

void TOctreeNode::CollectLeaves(std::vector<uint32_t>& List, int32_t& Counter) {
  if (IsLeaf) {
    EntryIndex = uint8_t(Counter++);
    FColor = AverageColor();
    List.push_back(FColor);
    return;
  }
  for (std::unique_ptr<TOctreeNode>& child : Children) {
    if (child) child->CollectLeaves(List, Counter);
  }
}

namespace {

// The child that FindIndex's walk takes from node at level; null when node has none.
inline const TOctreeNode* NextOnWalk(const TOctreeNode& node, uint32_t path, int32_t level) {
  const TOctreeNode* next = node.Children[ChildAt(path, level)].get();
  // A colour that took no part in collecting: the child with the highest index instead.
  for (int i = 7; !next && i >= 0; --i) next = node.Children[i].get();
  return next;
}

}  // namespace

uint8_t TOctreeNode::FindIndex(uint32_t Pixel, int32_t Level, uint32_t& Colour) const {
  const uint32_t path = PathOf(Pixel);
  const TOctreeNode* node = this;
  while (!node->IsLeaf) {
    const TOctreeNode* next = NextOnWalk(*node, path, Level);
    if (!next) return node->EntryIndex;
    node = next;
    ++Level;
  }
  Colour = node->LeafColor();
  return node->EntryIndex;
}

// --- TOctree

TOctree::TOctree(int32_t ColorBits, int32_t LeafLimit)
    : ColorBits(ColorBits), FLeafLimit(LeafLimit), FLeafLevel(ColorBits) {
  if (ColorBits < 1 || ColorBits > 8) throw Exception(u"This should be between 1 and 8");
  if (LeafLimit < 1 || LeafLimit > 256) {
    throw Exception(u"The octree's leaf limit should be between 1 and 256");
  }
  Root = std::make_unique<TOctreeNode>(0, *this);
}

std::unique_ptr<TOctreeNode> TOctree::NewNode(int32_t Level) {
  // One inner node more than FLeafLimit at this level: MakePalette would merge the deepest
  // levels whole, deepest first, before it got here, and then this one whole too (merging all
  // of a level but its oldest node leaves at least one leaf per node of that level). Merging
  // them now gives the same sums, leaves and lists; from here on nodes at Level are leaves.
  if (Level < FLeafLevel && FLevelCounts[Level] == FLeafLimit) {
    for (int32_t level = FLeafLevel - 1; level >= Level; --level) {
      while (LevelLists[level]) MergeDeepestNode();
    }
    FLeafLevel = Level;
  }
  return std::make_unique<TOctreeNode>(Level, *this);
}

void TOctree::InsertColor(uint32_t Pixel) {
  if (!FStarts.empty()) FStarts.clear();
  // A run of one colour goes straight to the leaf that took it; so does any colour whose path
  // agrees down to the leaves' level, as it would end in that leaf anyway.
  if (LastLeaf) {
    if (Pixel == LastColor) {
      LastLeaf->Accumulate(Pixel);
      return;
    }
    const uint32_t path = PathOf(Pixel);
    if ((path ^ FLastPath) >> (24 - 3 * FLeafLevel) == 0) {
      LastColor = Pixel;
      FLastPath = path;
      LastLeaf->Accumulate(Pixel);
      return;
    }
  }
  LastColor = Pixel;
  Root->InsertColor(Pixel, 0, *this);
}

bool TOctree::MergeDeepestNode() {
  for (int32_t level = ColorBits - 1; level >= 0; --level) {
    TOctreeNode* node = LevelLists[level];
    if (!node) continue;
    LevelLists[level] = node->NextInLevel;
    node->NextInLevel = nullptr;
    LeafCount -= node->Merge();
    LastLeaf = nullptr;
    FStarts.clear();
    return true;
  }
  return false;
}

std::vector<uint32_t> TOctree::MakePalette(int32_t Limit) {
  if (Limit < 1 || Limit > FLeafLimit) {
    throw Exception(u"The palette limit should be between 1 and the octree's leaf limit");
  }
  while (LeafCount > Limit && MergeDeepestNode()) {
  }
  std::vector<uint32_t> list;
  int32_t counter = 0;
  Root->CollectLeaves(list, counter);
  // The first four steps of FindIndex's walk for every value of the bits they look at.
  constexpr int32_t kLevels = 4;
  FStarts.resize(size_t(1) << (3 * kLevels));
  for (uint32_t top = 0; top < FStarts.size(); ++top) {
    const uint32_t path = top << (24 - 3 * kLevels);
    const TOctreeNode* node = Root.get();
    int32_t level = 0;
    while (!node->IsLeaf && level < kLevels) {
      const TOctreeNode* next = NextOnWalk(*node, path, level);
      if (!next) break;
      node = next;
      ++level;
    }
    FStarts[top] = {node, level};
  }
  return list;
}

uint8_t TOctree::FindIndex(uint32_t Pixel, uint32_t& Colour) const {
  if (FStarts.empty()) return Root->FindIndex(Pixel, 0, Colour);
  const TStart& start = FStarts[PathOf(Pixel) >> 12];
  return start.Node->FindIndex(Pixel, start.Level, Colour);
}

// --- TOctreeQuantizer

namespace {

// Before the tree is made, which checks the colour bits itself.
int32_t CheckedLimit(int32_t colorLimit) {
  if (colorLimit > 255) throw Exception(u"The number of colors should be less than 256");
  // Below 2 the palette could not hold one colour of the picture.
  if (colorLimit < 2) throw Exception(u"The number of colors should be at least 2");
  return colorLimit;
}

}  // namespace

TOctreeQuantizer::TOctreeQuantizer(int32_t ColorLimit, int32_t ColorBits)
    : TQuantizer(false), ColorLimit(CheckedLimit(ColorLimit)) {
  Octree = std::make_unique<TOctree>(ColorBits, ColorLimit - 1);
}

void TOctreeQuantizer::AddPixel(uint32_t Pixel) { Octree->InsertColor(Pixel); }

uint8_t TOctreeQuantizer::PixelIndex(uint32_t Pixel, uint32_t& Colour) {
  if ((Pixel >> 24) == 0) return uint8_t(ColorLimit);
  return Octree->FindIndex(Pixel, Colour);
}

void TOctreeQuantizer::BuildPalette(uint32_t* Entries, int32_t Count) {
  if (Count <= ColorLimit) throw Exception(u"The palette has too few entries");
  const std::vector<uint32_t> list = Octree->MakePalette(ColorLimit - 1);
  std::copy(list.begin(), list.end(), Entries);
  Entries[ColorLimit] = kOpaque;
}

// --- TOctreeColorLookup

uint8_t TOctreeColorLookup::NearestEntry(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R,
                                         uint8_t& G, uint8_t& B) {
  const uint32_t pixel = kOpaque | uint32_t(Red) << 16 | uint32_t(Green) << 8 | Blue;
  uint32_t colour = pixel;
  const uint8_t index = Quantizer.PixelIndex(pixel, colour);
  R = uint8_t(colour >> 16);
  G = uint8_t(colour >> 8);
  B = uint8_t(colour);
  return index;
}

// --- TDitherEngine

TDitherEngine::TDitherEngine(int32_t RowWidth, TColorLookup& ColorLookup)
    : ColorLookup(&ColorLookup), RowWidth(RowWidth) {
  if (RowWidth < 0) throw Exception(u"The row width should not be negative");
}

uint8_t TDitherEngine::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                                   uint8_t& B) {
  const uint8_t index = ColorLookup->NearestEntry(Red, Green, Blue, R, G, B);
  ScanColumn += ScanStep;
  return index;
}

void TDitherEngine::EndRow() {
  ScanStep = -ScanStep;
  ScanColumn = ScanStep == 1 ? 0 : RowWidth - 1;
}

void TDitherEngine::DitherRows(const uint32_t* Data, ptrdiff_t Stride, int32_t Rows,
                               uint8_t* Output, ptrdiff_t OutputStride) {
  uint8_t r, g, b;
  for (int32_t y = 0; y < Rows; ++y) {
    const uint32_t* source = SourceRow(Data, Stride, y);
    uint8_t* target = TargetRow(Output, OutputStride, y);
    while (ScanColumn >= 0 && ScanColumn < RowWidth) {
      // The alpha takes no part.
      const uint32_t pixel = source[ScanColumn];
      uint8_t* at = target + ScanColumn;
      *at = DitherPixel(uint8_t(pixel >> 16), uint8_t(pixel >> 8), uint8_t(pixel), r, g, b);
    }
    EndRow();
  }
}

// --- T5by3Ditherer

T5by3Ditherer::T5by3Ditherer(int32_t RowWidth, TColorLookup& ColorLookup)
    : TDitherEngine(RowWidth, ColorLookup), DoubleStep(2 * ScanStep) {
  // Sized in 64 bits: on a 32-bit system the entry count of a huge row would wrap.
  const uint64_t entries = uint64_t(RowWidth) + 4;
  if (entries > uint64_t(std::numeric_limits<ptrdiff_t>::max()) / (9 * sizeof(int32_t))) {
    throw Exception(u"The row is too wide to dither");
  }
  for (auto& channel : ErrorRows) {
    for (auto& row : channel) row = std::make_unique<int32_t[]>(size_t(entries));
  }
  PlaceCursors();
}

void T5by3Ditherer::PlaceCursors() {
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) Cursors[c][r] = ErrorRows[c][r].get() + ScanColumn + 2;
  }
}

// n / d for d > 0, truncated toward zero, is sign(n) * (|n| * m >> 32) with m = ceil(2^32 / d)
// whenever |n| < 2^32 / d: m overshoots 2^32 / d by less than 1 / d per unit of |n|, and the
// fraction of |n| / d is at most (d - 1) / d. Errors of a kernel whose weights sum to d stay
// below 256 d, far inside that; anything larger is divided the slow way.
void T5by3Ditherer::TDivider::Set(int32_t divisor) {
  Divisor = divisor;
  const uint64_t range = uint64_t(1) << 32;
  Multiplier = divisor > 0 ? (range + uint64_t(divisor) - 1) / uint64_t(divisor) : 0;
  Below = divisor > 0 ? range / uint64_t(divisor) : 0;
}

int32_t T5by3Ditherer::TDivider::Divide(int32_t n) const {
  // Without a branch on the sign, which errors change all the time: sign is 0 or -1.
  const int64_t sign = n < 0 ? -1 : 0;
  const uint64_t magnitude = uint64_t((int64_t(n) ^ sign) - sign);
  if (magnitude >= Below) return n / Divisor;
  const int64_t q = int64_t((magnitude * Multiplier) >> 32);
  return int32_t((q ^ sign) - sign);
}

uint8_t T5by3Ditherer::DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                                   uint8_t& B) {
  if (FDivider.Divisor != WeightSum) FDivider.Set(WeightSum);
  const int32_t half = WeightSum / 2;
  // Division truncates toward zero, so a negative error is rounded up.
  const uint8_t red = Clamp(Red + FDivider.Divide(*Cursors[0][0] + half));
  const uint8_t green = Clamp(Green + FDivider.Divide(*Cursors[1][0] + half));
  const uint8_t blue = Clamp(Blue + FDivider.Divide(*Cursors[2][0] + half));
  const uint8_t index = TDitherEngine::DitherPixel(red, green, blue, R, G, B);
  SpreadError(Cursors[0][0], Cursors[0][1], Cursors[0][2], int32_t(red) - R);
  SpreadError(Cursors[1][0], Cursors[1][1], Cursors[1][2], int32_t(green) - G);
  SpreadError(Cursors[2][0], Cursors[2][1], Cursors[2][2], int32_t(blue) - B);
  // ScanStep, not the column TDitherEngine moved to: the cursors were placed for this pixel.
  int32_t** cursor = &Cursors[0][0];
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) cursor[i] += ScanStep;
  return index;
}

void T5by3Ditherer::EndRow() {
  const size_t entries = size_t(RowWidth) + 4;
  for (auto& channel : ErrorRows) {
    std::fill_n(channel[0].get(), entries, 0);
    // The next row becomes the current one; the cleared row waits two rows ahead.
    std::swap(channel[0], channel[1]);
    std::swap(channel[1], channel[2]);
  }
  TDitherEngine::EndRow();
  DoubleStep = 2 * ScanStep;
  PlaceCursors();
}

// --- TStuckiDitherer

TStuckiDitherer::TStuckiDitherer(int32_t RowWidth, TColorLookup& ColorLookup)
    : T5by3Ditherer(RowWidth, ColorLookup) {
  WeightSum = 42;
}

void TStuckiDitherer::DitherRows(const uint32_t* Data, ptrdiff_t Stride, int32_t Rows,
                                 uint8_t* Output, ptrdiff_t OutputStride) {
  if (FDivider.Divisor != WeightSum) FDivider.Set(WeightSum);
  const int32_t half = WeightSum / 2;
  for (int32_t y = 0; y < Rows; ++y) {
    const uint32_t* source = SourceRow(Data, Stride, y);
    uint8_t* target = TargetRow(Output, OutputStride, y);
    const ptrdiff_t s = ScanStep, d = DoubleStep;
    // The entry of column 0 in each error row: the cursors are these plus the column.
    int32_t* rows[3][3];
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) rows[c][r] = ErrorRows[c][r].get() + 2;
    }
    for (ptrdiff_t x = ScanColumn; x >= 0 && x < RowWidth; x += s) {
      // The alpha takes no part.
      const uint32_t pixel = source[x];
      const uint8_t red =
          Clamp(int32_t(pixel >> 16 & 0xFF) + FDivider.Divide(rows[0][0][x] + half));
      const uint8_t green =
          Clamp(int32_t(pixel >> 8 & 0xFF) + FDivider.Divide(rows[1][0][x] + half));
      const uint8_t blue = Clamp(int32_t(pixel & 0xFF) + FDivider.Divide(rows[2][0][x] + half));
      uint8_t r, g, b;
      target[x] = ColorLookup->NearestEntry(red, green, blue, r, g, b);
      StuckiSpread(rows[0][0] + x, rows[0][1] + x, rows[0][2] + x, int32_t(red) - r, s, d);
      StuckiSpread(rows[1][0] + x, rows[1][1] + x, rows[1][2] + x, int32_t(green) - g, s, d);
      StuckiSpread(rows[2][0] + x, rows[2][1] + x, rows[2][2] + x, int32_t(blue) - b, s, d);
    }
    // EndRow places the column and the cursors for the next row.
    EndRow();
  }
}

void TStuckiDitherer::SpreadError(int32_t* Errors0, int32_t* Errors1, int32_t* Errors2,
                                  int32_t Error) {
  StuckiSpread(Errors0, Errors1, Errors2, Error, ScanStep, DoubleStep);
}
