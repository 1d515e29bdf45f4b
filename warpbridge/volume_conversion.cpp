#include "volume_conversion.hpp"

#include "bridge_error.hpp"

#include <omp.h>

#include <cstdint>
#include <string>

namespace warpbridge {
namespace {

// elastix's own parallel code sets its thread count itself; this only sets the default
// for parallel regions started later on the calling thread.
void useAllProcessors() {
  omp_set_num_threads(omp_get_num_procs());
}

// Calls visit(index, position) for every index below `size` in host order: y (the
// host's rows) fastest, then x (columns), then z (slices); `position` counts from 0.
template <typename Visit>
void forEachVoxelInHostOrder(const VolumeImage::SizeType & size, Visit && visit) {
  std::uint64_t position = 0;
  VolumeImage::IndexType index;
  for (std::size_t z = 0; z < size[2]; ++z) {
    for (std::size_t x = 0; x < size[0]; ++x) {
      for (std::size_t y = 0; y < size[1]; ++y) {
        index[0] = static_cast<itk::IndexValueType>(x);
        index[1] = static_cast<itk::IndexValueType>(y);
        index[2] = static_cast<itk::IndexValueType>(z);
        visit(index, position++);
      }
    }
  }
}

template <typename Image>
bool bufferCovers(const Image & image, const VolumeImage::SizeType & size) {
  const auto buffered = image.GetBufferedRegion();
  for (unsigned axis = 0; axis < 3; ++axis) {
    if (buffered.GetIndex(axis) != 0 || buffered.GetSize(axis) < size[axis]) {
      return false;
    }
  }
  return true;
}

template <typename Pixel>
bool copyIfPixelType(const VolumeImage::SizeType & size, const itk::DataObject & image, double * data) {
  const auto * typed = dynamic_cast<const itk::Image<Pixel, 3> *>(&image);
  if (typed == nullptr) {
    return false;
  }
  if (!bufferCovers(*typed, size)) {
    throw BridgeError("resultGridMismatch", "The result image does not cover the fixed volume's grid.");
  }
  forEachVoxelInHostOrder(size, [&](const auto & index, std::uint64_t position) {
    data[position] = static_cast<double>(typed->GetPixel(index));
  });
  return true;
}

// The pixel types of elastix's "ResultImagePixelType" values ("long" is 64-bit).
template <typename... Pixels>
bool copyAnyResultPixelType(const VolumeImage::SizeType & size, const itk::DataObject & image, double * data) {
  return (copyIfPixelType<Pixels>(size, image, data) || ...);
}

}  // namespace

VolumeImage::SizeType imageSize(const VolumeExtents & extents) {
  return {{extents.columns, extents.rows, extents.slices}};
}

void copyArrayToImage(const VolumeImage::SizeType & size, VolumeImage::Pointer image, const double * data) {
  image->Allocate(false);
  if (!bufferCovers(*image, size)) {
    throw std::logic_error("copyArrayToImage: the image's region does not cover the volume");
  }
  useAllProcessors();
  forEachVoxelInHostOrder(size, [&](const auto & index, std::uint64_t position) {
    image->SetPixel(index, static_cast<float>(data[position]));  // IEEE round to nearest, even
  });
}

void copyImageToArray(const VolumeImage::SizeType & size, itk::DataObject::Pointer image, double * data) {
  useAllProcessors();
  const bool copied =
      image && copyAnyResultPixelType<float, double, unsigned char, char, signed char, unsigned short, short, int,
                                      unsigned int, long, unsigned long, long long, unsigned long long>(
                   size, *image, data);
  if (!copied) {
    throw BridgeError("unsupportedResultType",
                      std::string("The result image is not a 3-D image of a scalar pixel type (got ") +
                          (image ? image->GetNameOfClass() : "no image") + ").");
  }
}

}  // namespace warpbridge
