/*
 * Checks the two voxel copies between the host's column-major doubles and ITK images, mostly by
 * sending values into a small image and reading them back. The host's rows run along the image's
 * y, so tests look at single pixels as well as at the round trip, which alone would miss an axis
 * swapped both ways. Results in other pixel types are built by hand, because the copy into an
 * image takes only the single-precision type. Output buffers that must stay untouched, wholly or
 * past their end, are filled beforehand with a value the copy would not produce.
 */
#include "bridge_error.hpp"
#include "elastix_result_pixel_types.h"
#include "volume_conversion.hpp"

#include <gtest/gtest.h>
#include <itkRGBPixel.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using warpbridge::VolumeImage;

// Sets the regions without allocating pixels. Tests that fill the image through copyArrayToImage
// rely on that call for the buffer; one that skips it has to call Allocate() itself.
VolumeImage::Pointer imageOfSize(const VolumeImage::SizeType & size) {
  auto image = VolumeImage::New();
  image->SetRegions(VolumeImage::RegionType(size));
  return image;
}

// Host rows (1, 2, 3) and (4, 5, 6), one slice: stored column-major as 1 4 2 5 3 6.
TEST(VolumeConversion, HostRowsBecomeImageY) {
  const std::vector<double> host = {1, 4, 2, 5, 3, 6};
  // Two rows and three columns become x = 3, y = 2.
  const VolumeImage::SizeType size = warpbridge::imageSize({2, 3, 1});
  ASSERT_EQ(size, (VolumeImage::SizeType{{3, 2, 1}}));

  const auto image = imageOfSize(size);
  warpbridge::copyArrayToImage(size, image, host.data());
  const struct {
    itk::IndexValueType x, y;
    float value;
  } expected[] = {{0, 0, 1}, {0, 1, 4}, {1, 0, 2}, {1, 1, 5}, {2, 0, 3}, {2, 1, 6}};
  // Pixel (x, y) comes from host element y + 2 * x: for (2, 1) that is element 5, the value 6.
  for (const auto & pixel : expected) {
    EXPECT_EQ(image->GetPixel({{pixel.x, pixel.y, 0}}), pixel.value) << pixel.x << "," << pixel.y;
  }

  std::vector<double> back(host.size() + 1, -7.0);  // one guard element past the end
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());
  EXPECT_EQ(std::vector<double>(back.begin(), back.end() - 1), host);
  EXPECT_EQ(back.back(), -7.0);
}

// An image whose buffer is larger than the size: only the pixels with indices below the
// size are written and read, each at its own place. Extents around the copy's tile size,
// so that partial tiles are covered.
TEST(VolumeConversion, OnlyPixelsBelowTheSizeAreCopied) {
  const VolumeImage::SizeType size{{9, 17, 2}};
  const auto image = imageOfSize({{11, 20, 3}});
  std::vector<double> host(size[0] * size[1] * size[2]);
  // Whole numbers up to 305 are exact in single precision, so the values can be compared for
  // equality, and each one names its own position.
  for (std::size_t k = 0; k < host.size(); ++k) host[k] = static_cast<double>(k);
  warpbridge::copyArrayToImage(size, image, host.data());

  // Advances only for pixels inside the size. With y innermost the visit follows host order, so
  // (1, 0, 0) must hold 17, the first value after a column of 17 rows.
  std::size_t position = 0;
  for (itk::IndexValueType z = 0; z < 3; ++z) {
    for (itk::IndexValueType x = 0; x < 11; ++x) {
      for (itk::IndexValueType y = 0; y < 20; ++y) {
        if (z < 2 && x < 9 && y < 17) {
          ASSERT_EQ(image->GetPixel({{x, y, z}}), static_cast<float>(position++)) << x << "," << y << "," << z;
        } else {
          // No host value is negative, so a single stray read would show in the comparison below.
          image->SetPixel({{x, y, z}}, -1.0f);  // beyond the size: never read
        }
      }
    }
  }
  std::vector<double> back(host.size() + 1, -7.0);
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());
  EXPECT_EQ(std::vector<double>(back.begin(), back.end() - 1), host);
  EXPECT_EQ(back.back(), -7.0);
}

TEST(VolumeConversion, ValuesGoInAsSinglePrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  // 16777217 is the first whole number a float cannot hold, and 1e39 lies beyond the largest
  // float, about 3.4e38, so it turns into infinity.
  const std::vector<double> host = {0.1, 16777217.0, 1e39, -1e39, std::nan(""), inf, -inf, -0.0, 0.75};
  const VolumeImage::SizeType size = warpbridge::imageSize({host.size(), 1, 1});
  const auto image = imageOfSize(size);
  warpbridge::copyArrayToImage(size, image, host.data());
  std::vector<double> back(host.size());
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());

  EXPECT_EQ(back[0], static_cast<double>(0.1f));
  // The nearest float to 0.1 is about 1.5e-9 away, hence the bound; the next check shows that the
  // value really was narrowed.
  EXPECT_NEAR(back[0], 0.1, 2e-9);
  EXPECT_NE(back[0], 0.1);
  EXPECT_EQ(back[1], 16777216.0);  // 2^24 + 1 rounds to even
  EXPECT_EQ(back[2], inf);
  EXPECT_EQ(back[3], -inf);
  EXPECT_TRUE(std::isnan(back[4]));
  EXPECT_EQ(back[5], inf);
  EXPECT_EQ(back[6], -inf);
  EXPECT_EQ(back[7], 0.0);
  // Needed besides the equality above, since -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(back[7]));
  EXPECT_EQ(back[8], 0.75);
}

// elastix writes its results in the pixel type the parameter file names ("short" by
// default); they come back as the doubles of those values.
TEST(VolumeConversion, ResultsOfIntegerPixelTypesAreReadAsWritten) {
  using ShortImage = itk::Image<short, 3>;
  auto image = ShortImage::New();
  const ShortImage::SizeType size{{2, 1, 1}};
  image->SetRegions(ShortImage::RegionType(size));
  image->Allocate();
  image->SetPixel({{0, 0, 0}}, -32768);
  image->SetPixel({{1, 0, 0}}, 1234);
  std::vector<double> back(2);
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());
  EXPECT_EQ(back, (std::vector<double>{-32768, 1234}));
}

// Each pixel type of elastix's results, at its extremes, in host order (host rows on y).
template <typename Pixel>
void expectResultReadAsWritten() {
  using Image = itk::Image<Pixel, 3>;
  using limits = std::numeric_limits<Pixel>;
  auto image = Image::New();
  image->SetRegions(typename Image::RegionType(typename Image::SizeType{{2, 2, 1}}));
  image->Allocate();
  // lowest() and not min(), which for floating-point types is the smallest positive normal value.
  image->SetPixel({{0, 0, 0}}, limits::lowest());
  image->SetPixel({{1, 0, 0}}, limits::max());
  image->SetPixel({{0, 1, 0}}, static_cast<Pixel>(7));
  image->SetPixel({{1, 1, 0}}, static_cast<Pixel>(0));
  std::vector<double> back(4);
  warpbridge::copyImageToArray({{2, 2, 1}}, image.GetPointer(), back.data());
  // Host order takes y first: (0, 0), (0, 1), (1, 0), (1, 1). The 7 set at (0, 1) therefore comes
  // second, ahead of the maximum.
  EXPECT_EQ(back, (std::vector<double>{static_cast<double>(limits::lowest()), 7, static_cast<double>(limits::max()), 0}))
      << image->GetNameOfClass() << " of " << typeid(Pixel).name();
}

TEST(VolumeConversion, ResultsOfEveryElastixPixelTypeAreReadAsWritten) {
  // The argument serves only to carry the type; its value is not used.
  elastix_layer::visitResultPixelTypes([](auto * pixelTag) {
    expectResultReadAsWritten<std::remove_pointer_t<decltype(pixelTag)>>();
    return false;  // on to the next type
  });
}

TEST(VolumeConversion, ResultsThatDoNotFitAreRefusedBeforeWriting) {
  std::vector<double> untouched(8, 3.0);
  const VolumeImage::SizeType fixedSize{{2, 2, 2}};
  // Right pixel type but 4 pixels instead of 8, so only the grid can be the reason for refusal.
  const auto tooSmall = imageOfSize({{2, 2, 1}});
  tooSmall->Allocate();
  using RGBImage = itk::Image<itk::RGBPixel<unsigned char>, 3>;
  auto rgb = RGBImage::New();
  // The grid matches here, which leaves the pixel type as the only reason.
  rgb->SetRegions(RGBImage::RegionType(fixedSize));
  rgb->Allocate();

  const struct {
    itk::DataObject::Pointer image;
    const char * mnemonic;
  } cases[] = {{tooSmall.GetPointer(), "resultGridMismatch"},
               {rgb.GetPointer(), "unsupportedResultType"},
               {nullptr, "unsupportedResultType"}};
  for (const auto & c : cases) {
    try {
      warpbridge::copyImageToArray(fixedSize, c.image, untouched.data());
      ADD_FAILURE() << "no error, expected " << c.mnemonic;
    } catch (const warpbridge::BridgeError & e) {
      EXPECT_EQ(e.mnemonic(), c.mnemonic);
    }
  }
  // All cases share one buffer, so this single check covers the three refusals.
  EXPECT_EQ(untouched, std::vector<double>(8, 3.0));
}

}  // namespace
