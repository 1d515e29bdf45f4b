/*
 * Turns two host volumes into ITK images, filters one against the other and copies the result back
 * into a caller's buffer. matchHistograms drives the steps, each handing the next an image through
 * a smart pointer, and nothing is kept between calls. It does not count non-finite voxels itself,
 * so the caller has to do that first.
 */
#include "histogram_matching.hpp"

#include "volume_on_image.hpp"

#include <itkHistogramMatchingImageFilter.h>

#include <algorithm>
#include <cmath>

namespace tonealign {

namespace {

constexpr unsigned kHistogramLevels = 1024;
constexpr unsigned kMatchPoints = 7;

}  // namespace

std::size_t countNonFiniteVoxels(const double * voxels, std::size_t count) {
  return static_cast<std::size_t>(
    std::count_if(voxels, voxels + count, [](double value) { return !std::isfinite(value); }));
}

VolumeImage::Pointer buildVolumeImage(const double * voxels, const VolumeExtents & extents) {
  auto image = VolumeImage::New();
  VolumeImage::SpacingType spacing;
  spacing.Fill(1.0);
  image->SetSpacing(spacing);
  image->SetRegions(VolumeImage::RegionType(volumes::imageSize(extents)));
  // Allocate leaves the pixels unset, and the copy below fills them. If memory runs out it throws
  // here, before voxels is read.
  image->Allocate();
  volumes::copyVolumeToImage(voxels, extents, *image);
  return image;
}

void copyImageToVolume(const VolumeImage & image, double * voxels) {
  // Image size is (columns, rows, slices) but extents start with rows, hence the swapped indices
  // below: size (3, 2, 2) becomes extents {2, 3, 2}.
  const VolumeImage::SizeType size = image.GetBufferedRegion().GetSize();
  volumes::copyImageToVolume(image, {size[1], size[0], size[2]}, voxels);
}

VolumeImage::Pointer matchImages(const VolumeImage::Pointer & source, const VolumeImage::Pointer & reference) {
  using MatchingFilter = itk::HistogramMatchingImageFilter<VolumeImage, VolumeImage, double>;
  const MatchingFilter::Pointer filter = MatchingFilter::New();
  filter->SetInput(source);
  filter->SetReferenceImage(reference);
  filter->SetNumberOfHistogramLevels(kHistogramLevels);
  filter->SetNumberOfMatchPoints(kMatchPoints);
  filter->ThresholdAtMeanIntensityOn();
  // The filter computes nothing until Update; the returned pointer then keeps the output alive
  // after the filter is gone.
  filter->Update();
  return filter->GetOutput();
}

void matchHistograms(const double * source, const VolumeExtents & sourceExtents, const double * reference,
                     const VolumeExtents & referenceExtents, double * matched) {
  // Declared in this order so that they are released result first, source image last.
  const VolumeImage::Pointer sourceImage = buildVolumeImage(source, sourceExtents);
  const VolumeImage::Pointer referenceImage = buildVolumeImage(reference, referenceExtents);
  const VolumeImage::Pointer result = matchImages(sourceImage, referenceImage);
  copyImageToVolume(*result, matched);
}

}  // namespace tonealign
