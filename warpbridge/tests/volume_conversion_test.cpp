/*
 * Checks the copying between host arrays and ITK images in both directions: the order of the axes,
 * the rounding to single precision, the reading of other pixel types and the refusal of results
 * that do not fit. Most tests write a host array into an image and read it back, so expected
 * values can be given as plain vectors. The last one instead hands over unsuitable images and
 * checks both the error and that the output array keeps its content.
 */
#include "bridge_error.hpp"
#include "volume_conversion.hpp"

#include <gtest/gtest.h>
#include <itkRGBPixel.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using warpbridge::VolumeImage;

// Sets the region but allocates nothing, since copyArrayToImage does that. An image that goes
// straight to copyImageToArray must be allocated by the test.
VolumeImage::Pointer imageOfSize(const VolumeImage::SizeType & size) {
  auto image = VolumeImage::New();
  image->SetRegions(VolumeImage::RegionType(size));
  return image;
}

// Host rows (1, 2, 3) and (4, 5, 6), one slice: stored column-major as 1 4 2 5 3 6.
TEST(VolumeConversion, HostRowsBecomeImageY) {
  const std::vector<double> host = {1, 4, 2, 5, 3, 6};
  // Extents are rows, columns, slices, while the image size is x, y, z, so 2 rows by 3 columns
  // become (3, 2, 1).
  const VolumeImage::SizeType size = warpbridge::imageSize({2, 3, 1});
  ASSERT_EQ(size, (VolumeImage::SizeType{{3, 2, 1}}));

  const auto image = imageOfSize(size);
  warpbridge::copyArrayToImage(size, image, host.data());
  const struct {
    itk::IndexValueType x, y;
    float value;
  } expected[] = {{0, 0, 1}, {0, 1, 4}, {1, 0, 2}, {1, 1, 5}, {2, 0, 3}, {2, 1, 6}};
  for (const auto & pixel : expected) {
    EXPECT_EQ(image->GetPixel({{pixel.x, pixel.y, 0}}), pixel.value) << pixel.x << "," << pixel.y;
  }

  std::vector<double> back(host.size() + 1, -7.0);  // one guard element past the end
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());
  EXPECT_EQ(std::vector<double>(back.begin(), back.end() - 1), host);
  EXPECT_EQ(back.back(), -7.0);
}

TEST(VolumeConversion, ValuesGoInAsSinglePrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e39 lies beyond the largest float, about 3.4e38, and so turns into infinity; 0.75 is a sum of
  // powers of two and survives unchanged.
  const std::vector<double> host = {0.1, 16777217.0, 1e39, -1e39, std::nan(""), inf, -inf, -0.0, 0.75};
  const VolumeImage::SizeType size = warpbridge::imageSize({host.size(), 1, 1});
  const auto image = imageOfSize(size);
  warpbridge::copyArrayToImage(size, image, host.data());
  std::vector<double> back(host.size());
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());

  EXPECT_EQ(back[0], static_cast<double>(0.1f));
  // The nearest float to 0.1 is off by about 1.5e-9, just inside this bound.
  EXPECT_NEAR(back[0], 0.1, 2e-9);
  EXPECT_NE(back[0], 0.1);
  EXPECT_EQ(back[1], 16777216.0);  // 2^24 + 1 rounds to even
  EXPECT_EQ(back[2], inf);
  EXPECT_EQ(back[3], -inf);
  EXPECT_TRUE(std::isnan(back[4]));
  EXPECT_EQ(back[5], inf);
  EXPECT_EQ(back[6], -inf);
  EXPECT_EQ(back[7], 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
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
  // The lowest value of short, which would come back positive if the pixels were read as unsigned.
  image->SetPixel({{0, 0, 0}}, -32768);
  image->SetPixel({{1, 0, 0}}, 1234);
  std::vector<double> back(2);
  warpbridge::copyImageToArray(size, image.GetPointer(), back.data());
  EXPECT_EQ(back, (std::vector<double>{-32768, 1234}));
}

TEST(VolumeConversion, ResultsThatDoNotFitAreRefusedBeforeWriting) {
  std::vector<double> untouched(8, 3.0);
  const VolumeImage::SizeType fixedSize{{2, 2, 2}};
  const auto tooSmall = imageOfSize({{2, 2, 1}});
  // Its pixel type is accepted, so it gets as far as the size check, where one slice is fewer than
  // the two required.
  tooSmall->Allocate();
  using RGBImage = itk::Image<itk::RGBPixel<unsigned char>, 3>;
  auto rgb = RGBImage::New();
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
  // Type and coverage are checked before the first element is written, so all eight values are
  // still 3.
  EXPECT_EQ(untouched, std::vector<double>(8, 3.0));
}

}  // namespace
