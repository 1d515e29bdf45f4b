#include "volume_conversion.hpp"

#include "bridge_error.hpp"
#include "elastix_result_pixel_types.h"

#include <omp.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace warpbridge {
namespace {

// elastix's own parallel code sets its thread count itself; this only sets the default
// for parallel regions started later on the calling thread.
void useAllProcessors() {
  omp_set_num_threads(omp_get_num_procs());
}

// The host extents of the volume whose image has ITK size `size`: (rows, columns, slices).
VolumeExtents hostExtents(const VolumeImage::SizeType & size) {
  return {size[1], size[0], size[2]};
}

template <typename Pixel>
bool copyIfPixelType(const VolumeImage::SizeType & size, const itk::DataObject & image, double * data) {
  const auto * typed = dynamic_cast<const itk::Image<Pixel, 3> *>(&image);
  if (typed == nullptr) {
    return false;
  }
  if (!volumes::bufferCovers(*typed, size)) {
    throw BridgeError("resultGridMismatch", "The result image does not cover the fixed volume's grid.");
  }
  volumes::copyImageToVolume(*typed, hostExtents(size), data);
  return true;
}

}  // namespace

void copyArrayToImage(const VolumeImage::SizeType & size, VolumeImage::Pointer image, const double * data) {
  image->Allocate(false);
  if (!volumes::bufferCovers(*image, size)) {
    throw std::logic_error("copyArrayToImage: the image's region does not cover the volume");
  }
  useAllProcessors();
  // static_cast<float>: IEEE rounding to nearest, ties to even.
  volumes::copyVolumeToImage(data, hostExtents(size), *image);
}

void copyImageToArray(const VolumeImage::SizeType & size, itk::DataObject::Pointer image, double * data) {
  useAllProcessors();
  const bool copied = image && elastix_layer::visitResultPixelTypes([&](auto * pixelTag) {
                        return copyIfPixelType<std::remove_pointer_t<decltype(pixelTag)>>(size, *image, data);
                      });
  if (!copied) {
    throw BridgeError("unsupportedResultType",
                      std::string("The result image is not a 3-D image of a scalar pixel type (got ") +
                          (image ? image->GetNameOfClass() : "no image") + ").");
  }
}

}  // namespace warpbridge
