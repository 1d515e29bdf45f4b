// A host volume laid onto a 3-D ITK image with the host's rows on ITK's y, and back: the
// convention of warpbridge and tonealign, which hand a host matrix to ITK as the host
// shows it, rows running down the image's y and columns across its x.
//
// A host volume is column-major (VolumeExtents: rows fastest, then columns, then slices).
// Its image has size (columns, rows, slices), and host element (r, c, s) is pixel
// (c, r, s): each slice of the image's pixel buffer (x fastest) holds the host matrix
// transposed. The copies are tiled transposes, run on ITK's threads, that convert each
// value with static_cast on the way.
//
// voxfetch and voxscribe lay volumes the other way, the host's rows on ITK's x. They move
// volumes between the host and image files: a file stores its voxels x fastest, so there
// the host array is the file's voxels in their own order, copied without reordering, and
// the geometry they exchange (spacing, origin, direction) stays in the file's axis order.
#pragma once

#include "volume_extents.hpp"

#include <itkImage.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cstddef>

namespace volumes {

// Host extents are 64-bit; so must ITK's sizes be, or large volumes would be cut.
static_assert(sizeof(itk::SizeValueType) >= 8, "ITK must be built with 64-bit sizes");

// The ITK size of a host volume's image: (columns, rows, slices).
inline itk::Size<3> imageSize(const VolumeExtents & extents) {
  return {{extents.columns, extents.rows, extents.slices}};
}

// Whether the buffered region of `image` starts at (0, 0, 0) and spans at least `size`:
// what the copies below need of an image.
template <typename Image>
bool bufferCovers(const Image & image, const itk::Size<3> & size) {
  const auto buffered = image.GetBufferedRegion();
  for (unsigned axis = 0; axis < 3; ++axis) {
    if (buffered.GetIndex(axis) != 0 || buffered.GetSize(axis) < size[axis]) {
      return false;
    }
  }
  return true;
}

namespace detail {

// Where a stack of column-major matrices lies in memory: element (i, j) of slice k at
// i + lead·j + sliceStride·k.
struct MatrixStack {
  std::size_t lead;
  std::size_t sliceStride;
};

// Side of the square tiles the transposing copy works in: 8 doubles, one 64-byte cache
// line, so each strided access fills a whole line that the next iterations use. Larger
// tiles were slower: with power-of-two extents their lines fall into the same few cache
// sets and evict each other.
constexpr std::size_t kTile = 8;

// Copies `slices` matrices of rows x columns from `from` to `to`, each transposed: element
// (r, c) of a slice lands at (c, r), converted to To. The copy into an image and the copy
// out of it are both this operation, with rows and columns swapped. Bands of kTile
// columns of one slice are copied in parallel on ITK's threads.
template <typename From, typename To>
void transposeSlices(const From * from, MatrixStack fromLayout, std::size_t rows, std::size_t columns,
                     std::size_t slices, To * to, MatrixStack toLayout) {
  const std::size_t bandsPerSlice = (columns + kTile - 1) / kTile;
  const auto copyBand = [=](itk::SizeValueType band) {
    const std::size_t slice = band / bandsPerSlice;
    const From * fromSlice = from + slice * fromLayout.sliceStride;
    To * toSlice = to + slice * toLayout.sliceStride;
    const std::size_t c0 = (band % bandsPerSlice) * kTile;
    const std::size_t c1 = std::min(c0 + kTile, columns);
    for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
      const std::size_t r1 = std::min(r0 + kTile, rows);
      for (std::size_t c = c0; c < c1; ++c) {
        for (std::size_t r = r0; r < r1; ++r) {
          toSlice[c + toLayout.lead * r] = static_cast<To>(fromSlice[r + fromLayout.lead * c]);
        }
      }
    }
  };
  itk::MultiThreaderBase::New()->ParallelizeArray(0, slices * bandsPerSlice, copyBand, nullptr);
}

// The image's pixel buffer as a stack of column-major matrices, x fastest.
template <typename Image>
MatrixStack bufferLayout(const Image & image) {
  const auto size = image.GetBufferedRegion().GetSize();
  return {size[0], size[0] * size[1]};
}

}  // namespace detail

// Writes every host element (r, c, s) of `voxels` (extents.count() values) to pixel
// (c, r, s) of `image`, as Pixel. The image's buffer must cover imageSize(extents)
// (bufferCovers); pixels beyond it keep their values.
template <typename Value, typename Pixel>
void copyVolumeToImage(const Value * voxels, const VolumeExtents & extents, itk::Image<Pixel, 3> & image) {
  detail::transposeSlices(voxels, {extents.rows, extents.rows * extents.columns}, extents.rows, extents.columns,
                          extents.slices, image.GetBufferPointer(), detail::bufferLayout(image));
}

// The inverse: writes pixel (c, r, s) of `image`, as Value, to host element (r, c, s) of
// `voxels` for every element of `extents`. The image's buffer must cover
// imageSize(extents) (bufferCovers); pixels beyond it are not read.
template <typename Pixel, typename Value>
void copyImageToVolume(const itk::Image<Pixel, 3> & image, const VolumeExtents & extents, Value * voxels) {
  // The image's buffer is itself a stack of column-major matrices, of columns x rows.
  detail::transposeSlices(image.GetBufferPointer(), detail::bufferLayout(image), extents.columns, extents.rows,
                          extents.slices, voxels, {extents.rows, extents.rows * extents.columns});
}

}  // namespace volumes
