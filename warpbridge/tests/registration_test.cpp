// registerAndTransform and loadParameterMap on plain buffers: a blob and the same blob
// shifted along the host's rows, registered with a translation in well under a second.
#include "bridge_error.hpp"
#include "registration.hpp"

#include "scratch_folder_test.hpp"
#include "temporary_folder_setting.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using warpbridge::HostVolume;
using warpbridge::VolumeExtents;

// Counted in rows, not in physical units: with the row spacing of 0.8 used below, the translation
// found has to come out near 2 * 0.8 = 1.6.
constexpr double shiftAlongRows = 2.0;

// Host order (rows fastest); the blob's centre is at row `centreRow`.
std::vector<double> blob(const VolumeExtents & e, double centreRow) {
  std::vector<double> voxels(e.count());
  // One running position is enough because the loops nest as the host stores its voxels: rows
  // innermost, slices outermost. Reordering them would turn the blob's axes without any error.
  std::size_t position = 0;
  for (std::size_t s = 0; s < e.slices; ++s) {
    for (std::size_t c = 0; c < e.columns; ++c) {
      for (std::size_t r = 0; r < e.rows; ++r) {
        // The unsigned indices become doubles before the subtraction, so row 0 gives -16 rather
        // than wrapping. The peak is 100; two rows away from it the value is 100 * exp(-4 / 30),
        // about 87.5.
        const double distance2 = std::pow(r - centreRow, 2) + std::pow(c - 14.0, 2) + std::pow(s - 12.0, 2);
        voxels[position++] = 100 * std::exp(-distance2 / 30);
      }
    }
  }
  return voxels;
}

// No "WriteResultImage" is given, and the registration test relies on elastix then leaving a
// result image. The float result type keeps the blob's fractions. The text ends in a newline, so a
// test can append a further parameter as a line of its own.
const char * const translationParameters =
    "(FixedImageDimension 3)\n(MovingImageDimension 3)\n(ResultImagePixelType \"float\")\n"
    "(Registration \"MultiResolutionRegistration\")\n(FixedImagePyramid \"FixedSmoothingImagePyramid\")\n"
    "(MovingImagePyramid \"MovingSmoothingImagePyramid\")\n(Interpolator \"LinearInterpolator\")\n"
    "(ResampleInterpolator \"FinalBSplineInterpolator\")\n(FinalBSplineInterpolationOrder 1)\n"
    "(Resampler \"DefaultResampler\")\n(Metric \"AdvancedMeanSquares\")\n(ImageSampler \"Full\")\n"
    "(Optimizer \"RegularStepGradientDescent\")\n(Transform \"TranslationTransform\")\n"
    "(MaximumStepLength 0.5)\n(MinimumStepLength 0.001)\n(NumberOfResolutions 1)\n"
    "(MaximumNumberOfIterations 50)\n";

// Each test works in a folder of its own (the current folder, where registerAndTransform
// looks for "output") with a system temporary folder of its own, which must stay empty.
class RegistrationTest : public test_support::ScratchFolderTest {
protected:
  RegistrationTest() : ScratchFolderTest("warpbridge_registration_test") {}
  void SetUp() override {
    // A fatal failure inside the base's SetUp only returns from that function; the macro makes
    // this one return too, before it goes on to work in the folder.
    ASSERT_NO_FATAL_FAILURE(ScratchFolderTest::SetUp());
    fs::create_directories(folder_ / "tmp");
    // Must be taken before the change of folder below, since TearDown goes back to it.
    previousFolder_ = fs::current_path();
    fs::current_path(folder_);
    temporaryFolder_.emplace(folder_ / "tmp");
    writeText("translation.txt", translationParameters);
  }
  void TearDown() override {
    // Checked while the folder and the setting are still in place; the steps after it then undo
    // SetUp in reverse order, leaving the folder before the base class tears down.
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp")) << "a scratch folder was left behind";
    temporaryFolder_.reset();
    fs::current_path(previousFolder_);
    ScratchFolderTest::TearDown();
  }

  static void writeText(const std::string & file, const std::string & text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when a test reads it. Relative names land in the test's folder because
    // SetUp has already moved there.
    std::ofstream(file, std::ios::binary) << text;
  }

  // Declared ahead of the two blobs, which are built from it: members are initialised in order of
  // declaration. The three extents all differ, so a swapped axis shows up in the sizes checked
  // below.
  const VolumeExtents extents_{32, 30, 26};
  const std::vector<double> fixed_ = blob(extents_, 16);
  const std::vector<double> moving_ = blob(extents_, 16 + shiftAlongRows);
  fs::path previousFolder_;
  std::optional<test_support::TemporaryFolderSetting> temporaryFolder_;
};

// The third volume is twice the moving one: carried along with the same transform, it
// must come out as exactly twice the registered volume (doubling is exact all the way).
TEST_F(RegistrationTest, RegistersAndCarriesTheThirdVolumeAlong) {
  // Has to exist beforehand, as the folder is used only if it is there; the transform file read
  // back below is written into it.
  fs::create_directory("output");
  std::vector<double> third(moving_.size());
  // Multiplying by a power of two changes only a float's exponent, so rounding to single precision
  // and linear interpolation give exactly doubled values. A factor such as 3 would call for a
  // tolerance.
  for (std::size_t k = 0; k < third.size(); ++k) third[k] = 2 * moving_[k];
  std::vector<double> carried(fixed_.size()), registered(fixed_.size());
  const double spacing[3] = {0.8, 1.2, 1.5};  // rows, columns, slices

  warpbridge::registerAndTransform({moving_.data(), extents_}, {fixed_.data(), extents_}, spacing,
                                   {third.data(), extents_}, carried.data(), registered.data(), "translation.txt");

  double largestDifference = 0;
  for (std::size_t k = 0; k < fixed_.size(); ++k) {
    largestDifference = std::max(largestDifference, std::abs(registered[k] - fixed_[k]));
    // Fatal on purpose: a wrong transform would otherwise report up to 32 * 30 * 26 = 24960
    // mismatches.
    ASSERT_EQ(carried[k], 2 * registered[k]) << "at " << k;
  }
  // The bound tells a real registration from none: at the fixed blob's centre, the unregistered
  // moving volume is about 87.5 against 100, already 12.5 apart.
  EXPECT_LT(largestDifference, 1.0) << "the registered volume does not match the fixed one";

  // The translation (x, y, z) is in physical units, ITK's y running along the host's rows.
  const warpbridge::ParameterMap transform = warpbridge::loadParameterMap("output/TransformParameters.0.txt");
  const std::vector<std::string> & parameters = transform.at("TransformParameters");
  ASSERT_EQ(parameters.size(), 3U);
  EXPECT_NEAR(std::stod(parameters[0]), 0, 0.02);
  // Positive because the transform maps points of the fixed image to points of the moving one: row
  // 16 goes to row 18, which is 2 * 0.8 = 1.6 along y.
  EXPECT_NEAR(std::stod(parameters[1]), shiftAlongRows * spacing[0], 0.02);
  EXPECT_NEAR(std::stod(parameters[2]), 0, 0.02);
  const std::vector<std::string> & imageSpacing = transform.at("Spacing");
  ASSERT_EQ(imageSpacing.size(), 3U);
  // ITK's x takes the column spacing and y the row spacing, so the file must hold 1.2, 0.8, 1.5
  // for the host's 0.8, 1.2, 1.5.
  EXPECT_DOUBLE_EQ(std::stod(imageSpacing[0]), spacing[1]);
  EXPECT_DOUBLE_EQ(std::stod(imageSpacing[1]), spacing[0]);
  EXPECT_DOUBLE_EQ(std::stod(imageSpacing[2]), spacing[2]);
  // The fixed grid in ITK order: 30 columns, 32 rows, 26 slices.
  EXPECT_EQ(transform.at("Size"), (std::vector<std::string>{"30", "32", "26"}));
}

// Every refusal comes before any output is written, whether it is found by checking the
// arguments, by reading the parameter file or by elastix.
TEST_F(RegistrationTest, FailuresLeaveTheOutputsUntouched) {
  writeText("no_result.txt", std::string(translationParameters) + "(WriteResultImage \"false\")\n");
  std::string unknownTransform = translationParameters;
  // 20 is the length of "TranslationTransform". The name still parses as a parameter value, so the
  // refusal comes from elastix and not from the parser.
  unknownTransform.replace(unknownTransform.find("TranslationTransform"), 20, "NoSuchTransform");
  writeText("unknown_transform.txt", unknownTransform);
  // The first line is valid and the second lacks its closing parenthesis, so accepting whatever
  // had been read up to there would be noticed.
  writeText("torn.txt", "(FixedImageDimension 3)\n(MovingImageDimension 3\n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const VolumeExtents smaller{32, 30, 25};
  struct Case {
    VolumeExtents fixedExtents;
    VolumeExtents thirdExtents;
    double spacing[3];
    const char * parameterFile;
    const char * mnemonic;
    const char * inMessage;
  };
  // Each row spoils one thing and leaves the rest valid, so the identifier can only come from the
  // intended check. Elements of the spacing are counted from 1 in the message: {1, 0, 1} is
  // refused for element 2.
  const Case cases[] = {
      {{0, 30, 26}, extents_, {1, 1, 1}, "translation.txt", "emptyVolume", "fixed volume is empty"},
      {extents_, smaller, {1, 1, 1}, "translation.txt", "sizeMismatch", "moving volume's size"},
      {extents_, extents_, {1, 0, 1}, "translation.txt", "badSpacing", "element 2"},
      {extents_, extents_, {1, 1, nan}, "translation.txt", "badSpacing", "element 3"},
      {extents_, extents_, {-1, 1, 1}, "translation.txt", "badSpacing", "element 1"},
      {extents_, extents_, {1, 1, 1}, "absent.txt", "parameterFileNotRead", "does not exist"},
      {extents_, extents_, {1, 1, 1}, "torn.txt", "parameterFileNotRead", "(MovingImageDimension 3"},
      {extents_, extents_, {1, 1, 1}, "no_result.txt", "noResultImage", "WriteResultImage"},
      {extents_, extents_, {1, 1, 1}, "unknown_transform.txt", "registrationFailed", "NoSuchTransform"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.mnemonic + std::string(" ") + c.inMessage);
    // The blob's values are not negative, so a voxel written to either output could not pass for
    // the -3 it replaced.
    std::vector<double> carried(fixed_.size(), -3.0), registered(fixed_.size(), -3.0);
    try {
      // The buffers keep their full size in every case; only the extents claimed for them change,
      // and those are never larger than the buffers.
      warpbridge::registerAndTransform({moving_.data(), extents_}, {fixed_.data(), c.fixedExtents}, c.spacing,
                                       {moving_.data(), c.thirdExtents}, carried.data(), registered.data(),
                                       c.parameterFile);
      ADD_FAILURE() << "no error";
    } catch (const warpbridge::BridgeError & error) {
      EXPECT_EQ(error.mnemonic(), c.mnemonic);
      EXPECT_NE(std::string(error.what()).find(c.inMessage), std::string::npos) << error.what();
    }
    EXPECT_EQ(carried, std::vector<double>(fixed_.size(), -3.0));
    EXPECT_EQ(registered, std::vector<double>(fixed_.size(), -3.0));
  }
  EXPECT_FALSE(fs::exists("output")) << "the output folder is nobody's to make";
}

// The order that counts is that of the values within one parameter; the map itself is keyed by
// name. Values stay text, so 8.5 is compared as "8.5", quotes are dropped, and a quoted value may
// contain a space.
TEST_F(RegistrationTest, LoadParameterMapReadsEveryEntryInOrder) {
  writeText("entries.txt", "// a comment\n(Metric \"AdvancedMeanSquares\")\n\n(GridSpacing 16 8.5 4)\n"
                           "(Name \"with space\" 2)\n");
  const warpbridge::ParameterMap expected = {{"Metric", {"AdvancedMeanSquares"}},
                                             {"GridSpacing", {"16", "8.5", "4"}},
                                             {"Name", {"with space", "2"}}};
  EXPECT_EQ(warpbridge::loadParameterMap("entries.txt"), expected);
  writeText("empty.txt", "");
  // An empty file is a valid, empty map and not an error.
  EXPECT_TRUE(warpbridge::loadParameterMap("empty.txt").empty());
}

// The message names the file and carries the parser's reason, without the class name and
// object address that ITK's exception puts in front of it.
TEST_F(RegistrationTest, LoadParameterMapRefusesAFileThatDoesNotReadWhole) {
  writeText("duplicate.txt", "(A 1)\n(B 2)\n(A 3)\n");
  fs::create_directory("folder.txt");
  writeText("upper.TXT", "(A 1)\n");
  const struct {
    const char * file;
    // Each file has one reason to be refused: the directory carries the accepted extension, and
    // upper.TXT holds a valid parameter, so only the case of its extension is at issue.
    const char * reason;
  } cases[] = {{"duplicate.txt", "The parameter \"A\" is specified more than once."},
               {"absent.txt", "does not exist"},
               {"folder.txt", "is a directory"},
               {"upper.TXT", "should be a text file (*.txt)"}};
  for (const auto & c : cases) {
    SCOPED_TRACE(c.file);
    try {
      warpbridge::loadParameterMap(c.file);
      ADD_FAILURE() << "no error";
    } catch (const warpbridge::BridgeError & error) {
      const std::string message = error.what();
      EXPECT_EQ(error.mnemonic(), "parameterFileNotRead");
      // Searching backwards from position 0 can match only at the start, so this is a "starts
      // with" test. The parser's own "ERROR: " must follow directly, which shows that the prefix
      // was cut right after "): " and no further.
      EXPECT_EQ(message.rfind(std::string("Reading the parameter file '") + c.file + "' failed: ERROR: ", 0), 0U)
          << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find("ITK ERROR"), std::string::npos) << message;
    }
  }
}

}  // namespace
