// Moving voxels between the host's double volumes and the images elastix works on.
//
// A host volume is a column-major block of doubles (rows fastest). Its image puts the
// host's first index (rows) on ITK's y and the second (columns) on ITK's x, so the image
// has size (columns, rows, slices) and each slice of its pixel buffer holds the host
// matrix transposed (common/volume_on_image.hpp makes the copies). All extents, counts
// and positions are 64-bit.
#pragma once

#include <itkImage.h>

#include "volume_extents.hpp"
#include "volume_on_image.hpp"

#include <cstddef>

namespace warpbridge {

// The pixel type elastix registers in: volumes go in as single precision.
using VolumeImage = itk::Image<float, 3>;

using volumes::VolumeExtents;

// The ITK size of a host volume's image: (columns, rows, slices).
using volumes::imageSize;

// Allocates `image`, whose regions the caller has set to start at (0, 0, 0) and span
// `size`, and fills it from `data` (size[0]·size[1]·size[2] doubles in host order),
// each value rounded to the nearest single-precision value (beyond its range: an
// infinity). Sets the OpenMP thread count to the processor count.
void copyArrayToImage(const VolumeImage::SizeType & size, VolumeImage::Pointer image, const double * data);

// Writes the pixels of `image` with indices below `size` to `data` in host order, as
// doubles, exactly as they are. `image` is a 3-D itk::Image of any pixel type that
// elastix writes results in (elastix_layer::ResultPixelTypes); its buffered region must
// start at (0, 0, 0) and cover `size`. Throws BridgeError ("unsupportedResultType", "resultGridMismatch") before
// writing anything otherwise. Sets the OpenMP thread count to the processor count.
void copyImageToArray(const VolumeImage::SizeType & size, itk::DataObject::Pointer image, double * data);

}  // namespace warpbridge
