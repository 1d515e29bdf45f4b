// The extents of a host volume, shared by entry points and work functions (it does not
// involve the host). A host volume is column-major: rows fastest, then columns, then
// slices. All counts are 64-bit.
#pragma once

#include <cstddef>

namespace volumes {

struct VolumeExtents {
  std::size_t rows;
  std::size_t columns;
  std::size_t slices;
  std::size_t count() const { return rows * columns * slices; }
  bool operator==(const VolumeExtents & other) const {
    return rows == other.rows && columns == other.columns && slices == other.slices;
  }
};

}  // namespace volumes
