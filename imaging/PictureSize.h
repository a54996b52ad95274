#pragma once
// The pixel sizes that an encoded picture announces in its headers, read before a decoder sees
// the bytes: decoders allocate the whole bitmap from these numbers, so a file of a few bytes
// can claim gigabytes. Portable; it only reads the stream.
#include <cstdint>

#include "platform/os/Stream.h"

enum class TPictureKind { Unknown, PNG, GIF, JPEG, BMP, TIFF, Icon };

struct TPictureSize {
  TPictureKind Kind = TPictureKind::Unknown;
  // The frame, page or icon image with the most pixels, and how many that is; for GIF the
  // logical screen counts as one. 0 x 0 when the headers say nothing usable.
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Pixels() const { return Width * Height; }
};

// Reads the headers of the picture that starts at the stream's position, which is restored.
// A format it does not know (metafiles, say) is Unknown with no size; headers that are cut
// short give what was found before the cut. Every walk is bounded by the stream's size.
TPictureSize FindPictureSize(TStream& Stream);
