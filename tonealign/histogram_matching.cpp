#include "histogram_matching.hpp"

#include <itkHistogramMatchingImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>

namespace tonealign {

// Host extents are 64-bit; so must ITK's sizes be, or large volumes would be cut.
static_assert(sizeof(itk::SizeValueType) >= 8, "ITK must be built with 64-bit sizes");

namespace {

constexpr unsigned kHistogramLevels = 1024;
constexpr unsigned kMatchPoints = 7;

// Side of the square tiles the transposing copy works in: 8 doubles, one 64-byte cache
// line, so each strided access fills a whole line that the next iterations use. Larger
// tiles were slower: with power-of-two extents their lines fall into the same few cache
// sets and evict each other.
constexpr std::size_t kTile = 8;

// Copies `slices` column-major matrices of rows x columns from `from` to `to`, each
// transposed (element (r, c) of a slice lands at c + columns * r). The copy into an
// image and the copy out of it are both this operation, with rows and columns swapped.
// Bands of kTile columns of one slice are copied in parallel on ITK's threads.
void transposeSlices(const double * from, std::size_t rows, std::size_t columns, std::size_t slices,
                     double * to) {
  const std::size_t sliceSize = rows * columns;
  const std::size_t bandsPerSlice = (columns + kTile - 1) / kTile;
  const auto copyBand = [=](itk::SizeValueType band) {
    const std::size_t offset = (band / bandsPerSlice) * sliceSize;
    const double * fromSlice = from + offset;
    double * toSlice = to + offset;
    const std::size_t c0 = (band % bandsPerSlice) * kTile;
    const std::size_t c1 = std::min(c0 + kTile, columns);
    for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
      const std::size_t r1 = std::min(r0 + kTile, rows);
      for (std::size_t c = c0; c < c1; ++c) {
        for (std::size_t r = r0; r < r1; ++r) {
          toSlice[c + columns * r] = fromSlice[r + rows * c];
        }
      }
    }
  };
  itk::MultiThreaderBase::New()->ParallelizeArray(0, slices * bandsPerSlice, copyBand, nullptr);
}

}  // namespace

std::size_t countNonFiniteVoxels(const double * voxels, std::size_t count) {
  return static_cast<std::size_t>(
    std::count_if(voxels, voxels + count, [](double value) { return !std::isfinite(value); }));
}

VolumeImage::Pointer buildVolumeImage(const double * voxels, const VolumeExtents & extents) {
  VolumeImage::SizeType size;
  size[0] = extents.columns;
  size[1] = extents.rows;
  size[2] = extents.slices;
  auto image = VolumeImage::New();
  VolumeImage::SpacingType spacing;
  spacing.Fill(1.0);
  image->SetSpacing(spacing);
  image->SetRegions(VolumeImage::RegionType(size));
  image->Allocate();
  transposeSlices(voxels, extents.rows, extents.columns, extents.slices, image->GetBufferPointer());
  return image;
}

void copyImageToVolume(const VolumeImage & image, double * voxels) {
  const VolumeImage::SizeType size = image.GetBufferedRegion().GetSize();
  // The image's buffer is itself a stack of column-major slices, of columns x rows.
  transposeSlices(image.GetBufferPointer(), size[0], size[1], size[2], voxels);
}

VolumeImage::Pointer matchImages(const VolumeImage::Pointer & source, const VolumeImage::Pointer & reference) {
  using MatchingFilter = itk::HistogramMatchingImageFilter<VolumeImage, VolumeImage, double>;
  const MatchingFilter::Pointer filter = MatchingFilter::New();
  filter->SetInput(source);
  filter->SetReferenceImage(reference);
  filter->SetNumberOfHistogramLevels(kHistogramLevels);
  filter->SetNumberOfMatchPoints(kMatchPoints);
  filter->ThresholdAtMeanIntensityOn();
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
