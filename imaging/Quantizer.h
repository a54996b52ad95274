#pragma once
// The colour quantizer: reduces a true-colour picture to at most ColorLimit - 1 colours of its
// own plus one reserved palette entry. The colours are collected in an octree that is merged
// down to the wanted number of leaves, one palette entry per leaf; then every pixel is mapped
// to an entry with Stucki error diffusion in a serpentine scan.
//
// Pixels are 32-bit ARGB values as GDI+ keeps them (alpha in bits 24-31, red 16-23, green
// 8-15, blue 0-7). A picture is given as its first row, the distance in bytes from one row to
// the next (negative for a bottom-up bitmap), its width and its height; the indices are
// written the same way, one byte per pixel. Nothing here needs Windows: the GDI+ glue lives in
// QuantizerGdiPlus.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TQuantizer {
 public:
  explicit TQuantizer(bool OnePass) : OnePass(OnePass) {}
  virtual ~TQuantizer() = default;
  TQuantizer(const TQuantizer&) = delete;
  TQuantizer& operator=(const TQuantizer&) = delete;

  // Takes one pixel in the collecting pass; the base takes nothing.
  virtual void AddPixel(uint32_t Pixel);
  // The collecting pass: AddPixel for each row from the top, each pixel from the left.
  virtual void CollectColors(const uint32_t* Data, ptrdiff_t Stride, int32_t Width, int32_t Height);
  // The mapping pass: the palette index of every pixel into Output, dithered with a
  // TStuckiDitherer over a TOctreeColorLookup on this quantizer.
  virtual void MapPixels(const uint32_t* Data, ptrdiff_t Stride, int32_t Width, int32_t Height,
                         uint8_t* Output, ptrdiff_t OutputStride);
  // The palette index for a pixel; Colour becomes that entry's colour (when there is one).
  virtual uint8_t PixelIndex(uint32_t Pixel, uint32_t& Colour) = 0;
  // Sets the palette entries made for the collected colours; entries it does not set keep
  // the values they have. Count is the number of entries that Entries holds.
  virtual void BuildPalette(uint32_t* Entries, int32_t Count) = 0;

  // When set, the caller skips the collecting pass.
  bool OnePass;
};

class TOctree;

class TOctreeNode {
 public:
  // A node at ColorBits (or at the level the tree already merges down to) is a leaf and counts
  // as one; any other goes to the head of its level's list.
  TOctreeNode(int32_t Level, TOctree& Tree);
  TOctreeNode(const TOctreeNode&) = delete;
  TOctreeNode& operator=(const TOctreeNode&) = delete;

  void InsertColor(uint32_t Pixel, int32_t Level, TOctree& Tree);
  void Accumulate(uint32_t Pixel);
  // Folds the children into this node, which becomes a leaf; returns the children it had - 1.
  int32_t Merge();
  // Numbers the leaves from Counter on, children 0 to 7 in order, and appends their colours.
  void CollectLeaves(std::vector<uint32_t>& List, int32_t& Counter);
  uint8_t FindIndex(uint32_t Pixel, int32_t Level, uint32_t& Colour) const;
  // The opaque average of the pixels counted; opaque black when there are none.
  uint32_t AverageColor() const;

  std::unique_ptr<TOctreeNode> Children[8];
  // 64 bits: a 32-bit sum would wrap once a leaf holds 16.8 million bright pixels.
  uint64_t RedSum = 0;
  uint64_t GreenSum = 0;
  uint64_t BlueSum = 0;
  bool IsLeaf = false;
  TOctreeNode* NextInLevel = nullptr;
  uint8_t EntryIndex = 0;
  uint32_t PixelCount = 0;

 private:
  // The leaf's palette colour once CollectLeaves has made it, so that mapping a pixel does
  // not divide; 0 (never an opaque colour) until then.
  uint32_t FColor = 0;
};

class TOctree {
 public:
  // LeafLimit is the most leaves that MakePalette will be asked for (1 to 256). A level with
  // more inner nodes than that is certain to be merged whole by MakePalette, so it is merged
  // as soon as it has them: the result is the same and the tree stays small.
  TOctree(int32_t ColorBits, int32_t LeafLimit);
  TOctree(const TOctree&) = delete;
  TOctree& operator=(const TOctree&) = delete;

  void InsertColor(uint32_t Pixel);
  // Merges until at most Limit leaves remain (Limit at most LeafLimit) and returns one opaque
  // colour per leaf, in the order of their palette entries.
  std::vector<uint32_t> MakePalette(int32_t Limit);
  // Merges the head of the deepest non-empty level list; false when every list is empty.
  bool MergeDeepestNode();

  int32_t LeafCount = 0;
  int32_t ColorBits;
  uint32_t LastColor = 0;
  TOctreeNode* LevelLists[8] = {};
  TOctreeNode* LastLeaf = nullptr;
  std::unique_ptr<TOctreeNode> Root;

 private:
  friend class TOctreeNode;
  // A new child at Level, after merging the levels that it would make one node too many.
  std::unique_ptr<TOctreeNode> NewNode(int32_t Level);

  int32_t FLeafLimit;
  // Nodes are made leaves at this level: ColorBits until a level has been merged whole.
  int32_t FLeafLevel;
  // Inner nodes made at each level.
  int32_t FLevelCounts[8] = {};
};

class TOctreeQuantizer : public TQuantizer {
 public:
  // Raises Exception when ColorLimit is above 255 or below 2, or ColorBits is not 1 to 8; the
  // colour count is checked first.
  TOctreeQuantizer(int32_t ColorLimit, int32_t ColorBits);

  void AddPixel(uint32_t Pixel) override;
  // An alpha-0 pixel gives ColorLimit and leaves Colour.
  uint8_t PixelIndex(uint32_t Pixel, uint32_t& Colour) override;
  // Entries 0 to the number of leaves - 1 get the leaves' colours, entry ColorLimit opaque
  // black. Raises Exception when Count is not more than ColorLimit.
  void BuildPalette(uint32_t* Entries, int32_t Count) override;

  std::unique_ptr<TOctree> Octree;
  int32_t ColorLimit;
};

class TColorLookup {
 public:
  TColorLookup() = default;
  virtual ~TColorLookup() = default;
  TColorLookup(const TColorLookup&) = delete;
  TColorLookup& operator=(const TColorLookup&) = delete;

  // The palette entry for an opaque colour; R, G, B become that entry's channels.
  virtual uint8_t NearestEntry(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                               uint8_t& B) = 0;
};

class TOctreeColorLookup : public TColorLookup {
 public:
  explicit TOctreeColorLookup(TQuantizer& Quantizer) : Quantizer(Quantizer) {}
  // Asks the quantizer's PixelIndex with alpha 255. When that gives no colour, R, G, B are the
  // colour asked for, so no error is spread.
  uint8_t NearestEntry(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                       uint8_t& B) override;

  TQuantizer& Quantizer;
};

class TDitherEngine {
 public:
  // Raises Exception for a negative RowWidth.
  TDitherEngine(int32_t RowWidth, TColorLookup& ColorLookup);
  virtual ~TDitherEngine() = default;
  TDitherEngine(const TDitherEngine&) = delete;
  TDitherEngine& operator=(const TDitherEngine&) = delete;

  // The entry for the pixel at ScanColumn (R, G, B become its colour); moves to the next.
  virtual uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                              uint8_t& B);
  // Turns the scan round for the next row.
  virtual void EndRow();

  // Maps Rows rows of RowWidth pixels, each in the direction of ScanStep and followed by
  // EndRow, as MapPixels does; the state carries over, so a picture may come in pieces.
  void DitherRows(const uint32_t* Data, ptrdiff_t Stride, int32_t Rows, uint8_t* Output,
                  ptrdiff_t OutputStride);

  int32_t ScanStep = 1;
  int32_t ScanColumn = 0;
  TColorLookup* ColorLookup;
  int32_t RowWidth;
};

// Error diffusion over five columns and three rows. Each channel has three error rows (the
// current row, the next and the one after it) of RowWidth + 4 entries: column c is entry
// c + 2, so the two guard entries on each side take what spreads past the edges.
class T5by3Ditherer : public TDitherEngine {
 public:
  T5by3Ditherer(int32_t RowWidth, TColorLookup& ColorLookup);

  uint8_t DitherPixel(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                      uint8_t& B) override;
  void EndRow() override;
  // Adds the error of the pixel at the cursors to its neighbours, weighted; offsets count in
  // the direction of the scan.
  virtual void SpreadError(int32_t* Errors0, int32_t* Errors1, int32_t* Errors2, int32_t Error) = 0;

  // [channel: red, green, blue][row: current, next, after next]; each row its own allocation.
  std::unique_ptr<int32_t[]> ErrorRows[3][3];
  // One per error row, all at the entry of ScanColumn.
  int32_t* Cursors[3][3];
  int32_t DoubleStep;
  // What the accumulated errors are divided by when they are read.
  int32_t WeightSum = 1;

 private:
  void PlaceCursors();
};

class TStuckiDitherer : public T5by3Ditherer {
 public:
  TStuckiDitherer(int32_t RowWidth, TColorLookup& ColorLookup);
  void SpreadError(int32_t* Errors0, int32_t* Errors1, int32_t* Errors2, int32_t Error) override;
};
