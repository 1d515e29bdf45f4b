// Histogram matching of one host volume to another through ITK: the work functions of
// tonealign. Nothing here talks to the host; the entry point hands in raw pointers into
// arrays it owns.
//
// A host volume is a column-major block of doubles (rows fastest). Its image puts the
// host's first index (rows) on ITK's y and the second (columns) on ITK's x, so the image
// has size (columns, rows, slices) and each slice of its buffer is the host matrix
// transposed (common/volume_on_image.hpp makes both copies).
#pragma once

#include <itkImage.h>

#include "volume_extents.hpp"

#include <cstddef>

namespace tonealign {

using VolumeImage = itk::Image<double, 3>;

using volumes::VolumeExtents;

// A new image of size (columns, rows, slices), spacing 1, origin 0 and the identity
// direction, whose pixel (x, y, z) = (c, r, s) holds the host element (r, c, s).
// Reads extents.count() doubles from `voxels`.
VolumeImage::Pointer buildVolumeImage(const double * voxels, const VolumeExtents & extents);

// The inverse of buildVolumeImage: writes every pixel (c, r, s) of `image` to host
// element (r, c, s) of `voxels`, which holds as many doubles as the image has pixels.
void copyImageToVolume(const VolumeImage & image, double * voxels);

// How many of the `count` doubles at `voxels` are NaN or infinite. ITK's filter takes the
// intensity range, the mean and both histograms over every voxel, so one such voxel in
// either volume turns the result into NaN, wholly or in large part: tonealign refuses such
// volumes with this count before it builds any image. One pass that the compiler
// vectorises, far cheaper than the filter.
std::size_t countNonFiniteVoxels(const double * voxels, std::size_t count);

// Runs ITK's histogram-matching filter with tonealign's settings (1024 levels, 7 match
// points, threshold at the mean intensity) on two images and returns its output, of the
// source's size. Throws ITK's exception if the filter fails.
VolumeImage::Pointer matchImages(const VolumeImage::Pointer & source, const VolumeImage::Pointer & reference);

// Matches the grey-value histogram of `source` to that of `reference` (matchImages on
// their images) and writes the result, of the source's extents, to `matched`. The two
// volumes may differ in size. Throws ITK's exception if the filter fails; `matched` is
// written only after the filter has succeeded.
void matchHistograms(const double * source, const VolumeExtents & sourceExtents, const double * reference,
                     const VolumeExtents & referenceExtents, double * matched);

}  // namespace tonealign
