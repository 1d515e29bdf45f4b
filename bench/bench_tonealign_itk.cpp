// The C++ side of bench_tonealign.sh: times ITK's histogram-matching filter as tonealign
// runs it (matchImages) on volumes that are already ITK images, and the copies that
// tonealign adds around it, both one pixel at a time and as tonealign does them, and its
// check of the inputs for NaN and Inf.
//
//   bench_tonealign_itk [size] [calls]      (defaults: 256, 5)
//
// The volumes are the ones bench_tonealign.sh builds in Octave, size^3 voxels each:
//   source(r, c, s)    = mod(31 r + 17 c + 7 s, 1000)
//   reference(r, c, s) = 40 sqrt(mod(13 r + 29 c + 11 s, 1000))
// (host indices from 0; image pixel (x, y, z) = (c, r, s)). Prints one "name seconds"
// line per measurement, each the median over the calls.
#include "histogram_matching.hpp"
#include "median_seconds.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using tonealign::VolumeExtents;
using tonealign::VolumeImage;

double sourceValue(std::size_t r, std::size_t c, std::size_t s) { return (31 * r + 17 * c + 7 * s) % 1000; }
double referenceValue(std::size_t r, std::size_t c, std::size_t s) {
  return 40.0 * std::sqrt(static_cast<double>((13 * r + 29 * c + 11 * s) % 1000));
}

std::vector<double> hostVolume(const VolumeExtents & e, double (*value)(std::size_t, std::size_t, std::size_t)) {
  std::vector<double> voxels(e.count());
  std::size_t i = 0;
  for (std::size_t s = 0; s < e.slices; ++s)
    for (std::size_t c = 0; c < e.columns; ++c)
      for (std::size_t r = 0; r < e.rows; ++r) voxels[i++] = value(r, c, s);
  return voxels;
}

// A host volume copied into a new image one SetPixel at a time, host order.
VolumeImage::Pointer imageBySetPixel(const double * voxels, const VolumeExtents & e) {
  auto image = VolumeImage::New();
  const VolumeImage::SizeType size = {{e.columns, e.rows, e.slices}};
  image->SetRegions(size);
  image->Allocate();
  VolumeImage::IndexType index;
  for (index[2] = 0; index[2] < static_cast<long>(e.slices); ++index[2])
    for (index[0] = 0; index[0] < static_cast<long>(e.columns); ++index[0])
      for (index[1] = 0; index[1] < static_cast<long>(e.rows); ++index[1]) image->SetPixel(index, *voxels++);
  return image;
}

void volumeByGetPixel(const VolumeImage & image, const VolumeExtents & e, double * voxels) {
  VolumeImage::IndexType index;
  for (index[2] = 0; index[2] < static_cast<long>(e.slices); ++index[2])
    for (index[0] = 0; index[0] < static_cast<long>(e.columns); ++index[0])
      for (index[1] = 0; index[1] < static_cast<long>(e.rows); ++index[1]) *voxels++ = image.GetPixel(index);
}

}  // namespace

int main(int argc, char ** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 5;
  const VolumeExtents e{n, n, n};
  const std::vector<double> source = hostVolume(e, sourceValue);
  const std::vector<double> reference = hostVolume(e, referenceValue);
  std::vector<double> matched(e.count());

  const VolumeImage::Pointer sourceImage = tonealign::buildVolumeImage(source.data(), e);
  const VolumeImage::Pointer referenceImage = tonealign::buildVolumeImage(reference.data(), e);
  std::printf("filter %.4f\n", medianSeconds(calls, [&] { tonealign::matchImages(sourceImage, referenceImage); }));

  // Two copies in and one out, the data volume that each tonealign call moves.
  std::printf("copies_by_pixel %.4f\n", medianSeconds(calls, [&] {
                const VolumeImage::Pointer in = imageBySetPixel(source.data(), e);
                imageBySetPixel(reference.data(), e);
                volumeByGetPixel(*in, e, matched.data());
              }));
  std::printf("copies_tiled %.4f\n", medianSeconds(calls, [&] {
                const VolumeImage::Pointer in = tonealign::buildVolumeImage(source.data(), e);
                tonealign::buildVolumeImage(reference.data(), e);
                tonealign::copyImageToVolume(*in, matched.data());
              }));
  // The check of both inputs for NaN and Inf that tonealign makes before building images.
  volatile std::size_t nonFinite = 0;
  std::printf("finite_check %.4f\n", medianSeconds(calls, [&] {
                nonFinite = tonealign::countNonFiniteVoxels(source.data(), source.size()) +
                            tonealign::countNonFiniteVoxels(reference.data(), reference.size());
              }));
  return 0;
}
