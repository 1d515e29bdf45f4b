#include "histogram_matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using tonealign::VolumeExtents;
using tonealign::VolumeImage;

std::size_t hostPosition(const VolumeExtents & e, std::size_t r, std::size_t c, std::size_t s) {
  return r + e.rows * (c + e.columns * s);
}

TEST(BuildVolumeImage, PutsHostRowsOnImageY) {
  // Two slices of 2 x 3; the first is [1 2 3; 4 5 6], stored column by column.
  const std::vector<double> voxels = {1, 4, 2, 5, 3, 6, 7, 10, 8, 11, 9, 12};
  const VolumeImage::Pointer image = tonealign::buildVolumeImage(voxels.data(), {2, 3, 2});

  const VolumeImage::SizeType size = image->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 3u);
  EXPECT_EQ(size[1], 2u);
  EXPECT_EQ(size[2], 2u);
  EXPECT_EQ(image->GetPixel({{2, 0, 0}}), 3);
  EXPECT_EQ(image->GetPixel({{0, 1, 0}}), 4);
  EXPECT_EQ(image->GetPixel({{1, 1, 1}}), 11);
  EXPECT_EQ(image->GetSpacing()[0], 1.0);
  EXPECT_EQ(image->GetOrigin()[2], 0.0);
}

// Shapes around the copy's tile size, so that partial tiles at every edge are covered.
TEST(BuildVolumeImage, EveryVoxelReachesItsPixelAndComesBack) {
  const VolumeExtents shapes[] = {{1, 1, 1}, {1, 70, 1}, {70, 1, 2}, {33, 65, 3}, {64, 32, 1}, {5, 97, 2}};
  for (const VolumeExtents & e : shapes) {
    SCOPED_TRACE(testing::Message() << e.rows << "x" << e.columns << "x" << e.slices);
    std::vector<double> voxels(e.count());
    std::iota(voxels.begin(), voxels.end(), 1.0);
    const VolumeImage::Pointer image = tonealign::buildVolumeImage(voxels.data(), e);

    for (std::size_t s = 0; s < e.slices; ++s) {
      for (std::size_t c = 0; c < e.columns; ++c) {
        for (std::size_t r = 0; r < e.rows; ++r) {
          const VolumeImage::IndexType index = {{static_cast<long>(c), static_cast<long>(r), static_cast<long>(s)}};
          ASSERT_EQ(image->GetPixel(index), voxels[hostPosition(e, r, c, s)]);
        }
      }
    }
    std::vector<double> back(e.count(), 0.0);
    tonealign::copyImageToVolume(*image, back.data());
    EXPECT_EQ(back, voxels);
  }
}

// Every kind of NaN and infinity is counted, and no finite value is, extremes included.
// Lengths around the vector width, the bad value at each position, so that the loop's
// vectorised body and its tail both see it.
TEST(CountNonFiniteVoxels, CountsNanAndInfinityOnly) {
  using limits = std::numeric_limits<double>;
  const double nonFinite[] = {limits::quiet_NaN(), -limits::quiet_NaN(), limits::signaling_NaN(),
                              limits::infinity(), -limits::infinity()};
  const std::vector<double> finite = {0.0, -0.0, 1.0, -1e300,
                                      limits::max(), limits::lowest(), limits::min(), limits::denorm_min(),
                                      -limits::denorm_min()};
  EXPECT_EQ(tonealign::countNonFiniteVoxels(finite.data(), finite.size()), 0u);
  EXPECT_EQ(tonealign::countNonFiniteVoxels(nullptr, 0), 0u);

  for (std::size_t length = 1; length <= 9; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const double bad : nonFinite) {
        std::vector<double> voxels(length, 5.0);
        voxels[at] = bad;
        ASSERT_EQ(tonealign::countNonFiniteVoxels(voxels.data(), length), 1u)
          << "value " << bad << " at " << at << " of " << length;
        // Only `count` voxels are read: the bad one is outside the first `at`.
        ASSERT_EQ(tonealign::countNonFiniteVoxels(voxels.data(), at), 0u);
      }
    }
  }

  // A masked scan: NaN outside a block, an infinity inside it.
  std::vector<double> masked(1000, std::nan(""));
  std::fill(masked.begin() + 100, masked.begin() + 900, 42.0);
  masked[500] = limits::infinity();
  EXPECT_EQ(tonealign::countNonFiniteVoxels(masked.data(), masked.size()), 201u);
}

TEST(MatchHistograms, MatchingToItselfGivesTheVolumeBack) {
  const VolumeExtents e{7, 5, 3};
  std::vector<double> voxels(e.count());
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    voxels[i] = std::fmod(37.0 * i, 101.0) - 20.0;  // distinct, unordered values
  }
  std::vector<double> matched(e.count(), 0.0);
  tonealign::matchHistograms(voxels.data(), e, voxels.data(), e, matched.data());
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    EXPECT_NEAR(matched[i], voxels[i], 1e-9) << "at " << i;
  }
}

// A piecewise-constant source of four classes (half background) and a reference of
// another size with the same class proportions and each class scaled by its own factor:
// every source voxel must come out as its class's reference value (within the histogram
// bins' resolution), at its own position.
TEST(MatchHistograms, ScaledClassesOfAReferenceOfAnotherSizeAreRecovered) {
  const double sourceValues[] = {0, 100, 200, 300};
  const double referenceValues[] = {0, 130, 300, 390};  // factors 1.3, 1.5, 1.3
  // Class of the i-th of n voxels: 1/2 background, then 1/4, 1/8, 1/8, interleaved so that
  // classes are scattered over the volume.
  const auto classOf = [](std::size_t i) {
    const std::size_t k = (i * 5) % 8;
    return k < 4 ? 0 : k < 6 ? 1 : k < 7 ? 2 : 3;
  };
  const auto fill = [&](const VolumeExtents & e, const double * values) {
    std::vector<double> voxels(e.count());
    for (std::size_t i = 0; i < voxels.size(); ++i) {
      voxels[i] = values[classOf(i)];
    }
    return voxels;
  };
  const VolumeExtents sourceExtents{16, 12, 5};
  const VolumeExtents referenceExtents{8, 20, 3};
  const std::vector<double> source = fill(sourceExtents, sourceValues);
  const std::vector<double> reference = fill(referenceExtents, referenceValues);

  std::vector<double> matched(sourceExtents.count(), -1.0);
  tonealign::matchHistograms(source.data(), sourceExtents, reference.data(), referenceExtents, matched.data());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    ASSERT_NEAR(matched[i], referenceValues[classOf(i)], 0.5) << "at " << i;
  }
}

// A source too large to allocate is ITK's error, raised before anything is read or
// written (so no voxel pointer is dereferenced here). Its voxel count needs 64 bits.
TEST(MatchHistograms, AFailedAllocationIsItksErrorAndWritesNothing) {
  const VolumeExtents huge{std::size_t{1} << 22, std::size_t{1} << 22, std::size_t{1} << 16};
  const double reference[1] = {1.0};
  double matched[1] = {-1.0};
  EXPECT_THROW(tonealign::matchHistograms(nullptr, huge, reference, {1, 1, 1}, matched), itk::ExceptionObject);
  EXPECT_EQ(matched[0], -1.0);
}

}  // namespace
