// ELASTIX and TRANSFORMIX on small synthetic volumes: a blob and the same blob shifted
// along x, registered with a translation in well under a second.
#include "elastixlib.h"
#include "transformixlib.h"

#include "scratch_folder_test.hpp"
#include "temporary_folder_setting.hpp"

#include "parameter_text.hpp"
#include "program_run.hpp"

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMetaImageIO.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <set>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <typeinfo>

namespace {

namespace fs = std::filesystem;
using Volume = itk::Image<float, 3>;
using Map = elastix::ELASTIX::ParameterMapType;

// Half a voxel off the grid at the default spacing of 1, so the match lies between voxels and
// depends on interpolation.
constexpr double shiftAlongX = 2.5;

// A Gaussian with its peak of 100 at (centreX, 15, 14); five voxels away it has fallen to 100 *
// exp(-25 / 30), about 43. Spacing and origin stay at ITK's defaults, so voxel indices and
// physical coordinates agree.
Volume::Pointer blob(double centreX) {
  auto volume = Volume::New();
  volume->SetRegions(Volume::SizeType{{32, 32, 32}});
  volume->Allocate();
  for (itk::ImageRegionIteratorWithIndex<Volume> voxel(volume, volume->GetLargestPossibleRegion()); !voxel.IsAtEnd();
       ++voxel) {
    const auto index = voxel.GetIndex();
    const double distance2 = std::pow(index[0] - centreX, 2) + std::pow(index[1] - 15, 2) + std::pow(index[2] - 14, 2);
    voxel.Set(static_cast<float>(100 * std::exp(-distance2 / 30)));
  }
  return volume;
}

// The base parameter map, which the tests copy and alter by a key or two. The "Full" sampler takes
// every voxel instead of a random subset, so runs are repeatable, and one resolution with at most
// 50 iterations keeps them short.
Map translationMap() {
  return {{"FixedImageDimension", {"3"}},
          {"MovingImageDimension", {"3"}},
          {"Registration", {"MultiResolutionRegistration"}},
          {"FixedImagePyramid", {"FixedSmoothingImagePyramid"}},
          {"MovingImagePyramid", {"MovingSmoothingImagePyramid"}},
          {"Interpolator", {"LinearInterpolator"}},
          {"ResampleInterpolator", {"FinalBSplineInterpolator"}},
          {"FinalBSplineInterpolationOrder", {"1"}},
          {"Resampler", {"DefaultResampler"}},
          {"Metric", {"AdvancedMeanSquares"}},
          {"ImageSampler", {"Full"}},
          {"Optimizer", {"RegularStepGradientDescent"}},
          {"Transform", {"TranslationTransform"}},
          {"NumberOfResolutions", {"1"}},
          {"MaximumNumberOfIterations", {"50"}},
          {"ResultImagePixelType", {"float"}}};
}

// Counts direct entries only, not those in subfolders; throws when the folder does not exist.
std::size_t entriesIn(const fs::path & folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Each test runs with its own system temporary folder, so that it can see that the
// layer leaves nothing behind there, whatever other processes do in /tmp.
class RegistrationTest : public test_support::ScratchFolderTest {
protected:
  RegistrationTest() : ScratchFolderTest("registration_test") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchFolderTest::SetUp());
    fs::create_directories(folder_ / "tmp");
    temporaryFolder_.emplace(folder_ / "tmp");
  }
  void TearDown() override {
    EXPECT_EQ(entriesIn(folder_ / "tmp"), 0U) << "a scratch folder was left behind";
    temporaryFolder_.reset();
    ScratchFolderTest::TearDown();
  }

  // Returns the library's status, with logging to file and to the console both off. The default
  // path is relative, so it is looked up below the current folder.
  int registerBlobs(const Map & map, const std::string & outputPath = "output") {
    return registration_.RegisterImages(fixed_.GetPointer(), moving_.GetPointer(), map, outputPath, false, false);
  }

  // Carries the moving image along with `maps`: transformix must give elastix's result
  // image bit for bit.
  void expectCarryIsTheRegisteredImage(std::vector<Map> maps) {
    transformix::TRANSFORMIX transformation;
    ASSERT_EQ(transformation.TransformImage(moving_.GetPointer(), maps, "output", false, false), 0)
        << transformation.GetErrorMessage();
    const auto * registered = dynamic_cast<Volume *>(registration_.GetResultImage().GetPointer());
    const auto * transformed = dynamic_cast<Volume *>(transformation.GetResultImage().GetPointer());
    ASSERT_NE(registered, nullptr);
    ASSERT_NE(transformed, nullptr);
    const std::size_t voxels = registered->GetLargestPossibleRegion().GetNumberOfPixels();
    ASSERT_EQ(transformed->GetLargestPossibleRegion().GetNumberOfPixels(), voxels);
    EXPECT_EQ(std::memcmp(registered->GetBufferPointer(), transformed->GetBufferPointer(), voxels * sizeof(float)), 0);
  }

  Volume::Pointer fixed_ = blob(16);
  // Centred at x = 18.5 against 16 in the fixed volume.
  Volume::Pointer moving_ = blob(16 + shiftAlongX);
  elastix::ELASTIX registration_;
  // Optional because it can only be built in SetUp, once its folder exists.
  std::optional<test_support::TemporaryFolderSetting> temporaryFolder_;
};

TEST_F(RegistrationTest, RecoversTheTranslation) {
  ASSERT_EQ(registerBlobs(translationMap()), 0) << registration_.GetErrorMessage();
  const auto maps = registration_.GetTransformParameterMapList();
  ASSERT_EQ(maps.size(), 1U);
  const auto & parameters = maps[0].at("TransformParameters");
  ASSERT_EQ(parameters.size(), 3U);
  // The transform maps fixed points to moving points: the blob's centre at x = 16 is found at 18.5
  // in the moving volume, so the expected value is +2.5 and not -2.5.
  EXPECT_NEAR(std::stod(parameters[0]), shiftAlongX, 0.2);
  EXPECT_NEAR(std::stod(parameters[1]), 0, 0.2);
  EXPECT_NEAR(std::stod(parameters[2]), 0, 0.2);
  EXPECT_EQ(maps[0].at("UseBinaryFormatForTransformationParameters"), std::vector<std::string>{"false"});
  EXPECT_EQ(maps[0].at("ResultImagePixelType"), std::vector<std::string>{"float"});

  // The cast gives null for any pixel type other than float, so it checks the type as well as the
  // presence of the result.
  const auto * result = dynamic_cast<Volume *>(registration_.GetResultImage().GetPointer());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetLargestPossibleRegion(), fixed_->GetLargestPossibleRegion());
  EXPECT_TRUE(registration_.GetErrorMessage().empty());
}

TEST_F(RegistrationTest, ResultComesInTheRequestedPixelType) {
  Map map = translationMap();
  map["ResultImagePixelType"] = {"short"};
  ASSERT_EQ(registerBlobs(map), 0) << registration_.GetErrorMessage();
  using ShortVolume = itk::Image<short, 3>;
  EXPECT_NE(dynamic_cast<ShortVolume *>(registration_.GetResultImage().GetPointer()), nullptr);
}

// Every "ResultImagePixelType" value comes back as an image of the type that ITK reads the
// program's file as, one of ResultPixelTypes: elastix's 64-bit integers are long long in
// a MetaImage, long in a NIfTI file. One iteration is enough to get a result.
TEST_F(RegistrationTest, ResultsOfEveryPixelTypeElastixWritesComeBack) {
  struct Case {
    const char * pixelType;
    const char * format;
    const std::type_info & image;
  };
  const Case cases[] = {{"float", "mhd", typeid(itk::Image<float, 3>)},
                        {"double", "mhd", typeid(itk::Image<double, 3>)},
                        {"unsigned char", "mhd", typeid(itk::Image<unsigned char, 3>)},
                        {"char", "mhd", typeid(itk::Image<char, 3>)},
                        {"unsigned short", "mhd", typeid(itk::Image<unsigned short, 3>)},
                        {"int", "mhd", typeid(itk::Image<int, 3>)},
                        {"unsigned int", "mhd", typeid(itk::Image<unsigned int, 3>)},
                        {"long", "mhd", typeid(itk::Image<long long, 3>)},
                        {"unsigned long", "mhd", typeid(itk::Image<unsigned long long, 3>)},
                        {"no such type", "mhd", typeid(itk::Image<float, 3>)},
                        {"short", "nii", typeid(itk::Image<short, 3>)},
                        {"long", "nii", typeid(itk::Image<long, 3>)},
                        {"unsigned long", "nii", typeid(itk::Image<unsigned long, 3>)}};
  for (const Case & c : cases) {
    SCOPED_TRACE(std::string(c.pixelType) + " in " + c.format);
    Map map = translationMap();
    map["ResultImagePixelType"] = {c.pixelType};
    map["ResultImageFormat"] = {c.format};
    map["MaximumNumberOfIterations"] = {"1"};
    ASSERT_EQ(registerBlobs(map), 0) << registration_.GetErrorMessage();
    const itk::DataObject::Pointer result = registration_.GetResultImage();
    ASSERT_TRUE(result);
    EXPECT_EQ(typeid(*result), c.image) << result->GetNameOfClass();
  }
}

// Carrying the moving image along must reproduce elastix's own result bit for bit, for
// one registration stage and for a chain of two (linked from the second to the first).
TEST_F(RegistrationTest, TransformixGetsTheTransformAtFullPrecision) {
  Map refinement = translationMap();
  refinement["MaximumStepLength"] = {"0.1"};
  refinement["MaximumNumberOfIterations"] = {"5"};
  const std::vector<Map> stagings[] = {{translationMap()}, {translationMap(), refinement}};
  for (const auto & stages : stagings) {
    SCOPED_TRACE(stages.size());
    ASSERT_EQ(registration_.RegisterImages(fixed_.GetPointer(), moving_.GetPointer(), stages, "output", false, false),
              0)
        << registration_.GetErrorMessage();
    auto maps = registration_.GetTransformParameterMapList();
    ASSERT_EQ(maps.size(), stages.size());
    expectCarryIsTheRegisteredImage(maps);
  }
}

// The same with a spacing that elastix's 10 decimals do not hold (the single-precision
// spacing of a scan), for each kind of transform Debian's elastix offers on a 3-D
// registration: the geometry, the centre of rotation and the B-spline grid must reach
// transformix at full precision, not as elastix's text.
TEST_F(RegistrationTest, CarryIsExactForASpacingThatTheTextDoesNotHold) {
  fixed_->SetSpacing(Volume::SpacingType(std::vector<double>{1.1f, 0.9f, 3.3f}.data()));
  moving_->SetSpacing(fixed_->GetSpacing());
  const auto with = [](std::map<std::string, std::vector<std::string>> changes) {
    Map map = translationMap();
    map["Optimizer"] = {"AdaptiveStochasticGradientDescent"};
    map["AutomaticScalesEstimation"] = {"true"};
    map["MaximumNumberOfIterations"] = {"30"};
    for (auto & [name, values] : changes) {
      map[name] = values;
    }
    return map;
  };
  const Map maps[] = {
      with({{"Transform", {"TranslationTransform"}}, {"DefaultPixelValue", {"0.0000001"}}}),
      with({{"Transform", {"EulerTransform"}}}),
      with({{"Transform", {"AffineTransform"}}, {"Metric", {"AdvancedNormalizedCorrelation"}}}),
      with({{"Transform", {"EulerTransform"}}, {"CenterOfRotationPoint", {"3.3", "1.7", "20.1"}}}),
      with({{"Transform", {"EulerTransform"}}, {"AutomaticTransformInitialization", {"true"}}}),
      with({{"Transform", {"EulerTransform"}}, {"CenterOfRotation", {"7", "9", "11"}}}),
      with({{"Transform", {"BSplineTransform"}}, {"NumberOfResolutions", {"2"}},
            {"FinalGridSpacingInPhysicalUnits", {"7.3", "6.1", "9.9"}}, {"GridSpacingSchedule", {"2.5", "1.3"}}}),
      with({{"Transform", {"RecursiveBSplineTransform"}}, {"FinalGridSpacingInVoxels", {"5"}}}),
      with({{"Transform", {"AffineLogStackTransform"}}}),
      with({{"Transform", {"BSplineStackTransform"}}}),
  };
  for (const Map & map : maps) {
    SCOPED_TRACE(map.at("Transform").front());
    ASSERT_EQ(registerBlobs(map), 0) << registration_.GetErrorMessage();
    auto transformMaps = registration_.GetTransformParameterMapList();
    for (const char * name : {"Spacing", "CenterOfRotationPoint", "GridSpacing", "GridOrigin", "StackSpacing"}) {
      if (transformMaps.back().count(name) != 0) {
        const std::string value = transformMaps.back().at(name).front();  // elastix prints 10 decimals
        EXPECT_NE(value.size() - value.find('.'), 11U) << name << " " << value << " is elastix's text";
      }
    }
    expectCarryIsTheRegisteredImage(transformMaps);
  }
}

// A missing key, a component name that elastix does not know and a value with a comma in it. The
// message must contain the text at fault, and since one registration object serves all the cases,
// a failed call must leave neither maps nor a result image on it.
TEST_F(RegistrationTest, FailuresReturnNonZeroWithAMessage) {
  Map withoutDimension = translationMap();
  withoutDimension.erase("FixedImageDimension");
  Map unknownMetric = translationMap();
  unknownMetric["Metric"] = {"NoSuchMetric"};
  Map unwritableValue = translationMap();
  unwritableValue["Transform"] = {"Translation,Transform"};
  struct Case {
    Map map;
    std::string inMessage;
  };
  const Case cases[] = {{withoutDimension, "FixedImageDimension"},
                        {unknownMetric, "NoSuchMetric"},
                        {unwritableValue, "Translation,Transform"}};
  for (const Case & c : cases) {
    SCOPED_TRACE(c.inMessage);
    EXPECT_NE(registerBlobs(c.map), 0);
    EXPECT_NE(registration_.GetErrorMessage().find(c.inMessage), std::string::npos) << registration_.GetErrorMessage();
    EXPECT_TRUE(registration_.GetTransformParameterMapList().empty());
    EXPECT_FALSE(registration_.GetResultImage());
  }
}

// The layer reads the fixed image's grid after the run: a missing image must stop the
// call before, with a message, not reach that read.
TEST_F(RegistrationTest, AMissingImageFailsTheCallWithAMessage) {
  const std::pair<Volume *, Volume *> cases[] = {{nullptr, moving_.GetPointer()}, {fixed_.GetPointer(), nullptr}};
  for (const auto & [fixed, moving] : cases) {
    EXPECT_NE(registration_.RegisterImages(fixed, moving, translationMap(), "output", false, false), 0);
    EXPECT_NE(registration_.GetErrorMessage().find("fixed and the moving image"), std::string::npos)
        << registration_.GetErrorMessage();
    EXPECT_TRUE(registration_.GetTransformParameterMapList().empty());
    EXPECT_FALSE(registration_.GetResultImage());
  }
}

// A missing result image is not a failure: the status stays 0 and the transform is still there to
// be read.
TEST_F(RegistrationTest, NoResultImageWhenNotAskedFor) {
  Map map = translationMap();
  map["WriteResultImage"] = {"false"};
  ASSERT_EQ(registerBlobs(map), 0) << registration_.GetErrorMessage();
  EXPECT_FALSE(registration_.GetResultImage());
  EXPECT_EQ(registration_.GetTransformParameterMapList().size(), 1U);
}

TEST_F(RegistrationTest, ExistingOutputFolderGetsTheLibrarysFiles) {
  // A name that would mislead a shell or an option parser.
  const fs::path output = folder_ / "-out \"a b\" $x;'\xC3\xA9";
  fs::create_directory(output);
  std::ofstream(output / "TransformParameters.0.txt") << "from an earlier call\n";
  std::ofstream(output / "IterationInfo.0.R1.txt") << "from an earlier call\n";

  Map map = translationMap();
  map["NumberOfResolutions"] = {"2"};
  map["WriteTransformParametersEachResolution"] = {"true"};
  ASSERT_EQ(registerBlobs(map, output.string()), 0) << registration_.GetErrorMessage();

  const std::set<std::string> expected{"IterationInfo.0.R0.txt", "IterationInfo.0.R1.txt", "TransformParameters.0.txt",
                                       "TransformParameters.0.R0.txt", "TransformParameters.0.R1.txt"};
  std::set<std::string> found;
  for (const auto & entry : fs::directory_iterator(output)) {
    found.insert(entry.path().filename().string());
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(std::ifstream(output / "IterationInfo.0.R1.txt").get(), '1');  // the table starts with the iteration

  auto reader = itk::ParameterFileParser::New();
  reader->SetParameterFileName((output / "TransformParameters.0.txt").c_str());
  reader->ReadParameterFile();
  EXPECT_EQ(reader->GetParameterMap().size(), registration_.GetTransformParameterMap().size());
  reader->SetParameterFileName((output / "TransformParameters.0.R0.txt").c_str());
  reader->ReadParameterFile();
  EXPECT_EQ(reader->GetParameterMap().at("TransformParameters").size(), 3U) << "the parameters, not a binary file";

  auto maps = registration_.GetTransformParameterMapList();
  transformix::TRANSFORMIX transformation;
  ASSERT_EQ(transformation.TransformImage(moving_.GetPointer(), maps, output.string(), false, false), 0)
      << transformation.GetErrorMessage();
  EXPECT_EQ(entriesIn(output), expected.size()) << "a transformation writes nothing there";
}

std::string fileText(const fs::path & file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// A file's text without its last tab-separated column on each line: elastix's
// iteration tables end with the time each iteration took.
std::string withoutTimes(const std::string & text) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    kept += line.substr(0, line.rfind('\t')) + "\n";
  }
  return kept;
}

// Name and content of the files in `folder` but elastix's log (which holds times and the
// command line); iteration tables without their time column.
std::map<std::string, std::string> folderContent(const fs::path & folder) {
  std::map<std::string, std::string> content;
  for (const auto & entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "elastix.log") {
      const std::string text = fileText(entry.path());
      content[name] = name.rfind("IterationInfo.", 0) == 0 ? withoutTimes(text) : text;
    }
  }
  return content;
}

// The output folder holds what the elastix program writes by hand for the same map and
// images into the same folder, byte for byte but the times, whatever the caller's
// switches for the files there.
TEST_F(RegistrationTest, OutputFolderHoldsWhatElastixWritesByHand) {
  fixed_->SetSpacing(Volume::SpacingType(std::vector<double>{1.1f, 0.9f, 3.3f}.data()));
  moving_->SetSpacing(fixed_->GetSpacing());
  Map binary = translationMap();
  binary["UseBinaryFormatForTransformationParameters"] = {"true"};
  binary["WriteTransformParametersEachResolution"] = {"true"};
  Map nifti = translationMap();
  nifti["NumberOfResolutions"] = {"2"};
  nifti["ResultImageFormat"] = {"nii"};
  nifti["WriteResultImageAfterEachResolution"] = {"true"};
  nifti["WriteTransformParametersEachResolution"] = {"true"};
  Map precise = translationMap();
  precise["DefaultOutputPrecision"] = {"9"};
  precise["Transform"] = {"EulerTransform"};
  Map noFinal = translationMap();
  noFinal["WriteFinalTransformParameters"] = {"false"};
  const Map maps[] = {translationMap(), binary, nifti, precise, noFinal};

  const fs::path output = folder_ / "output";
  const fs::path images = folder_ / "images";
  fs::create_directory(images);
  auto write = [](const Volume::Pointer & volume, const fs::path & file) {
    auto writer = itk::ImageFileWriter<Volume>::New();
    auto io = itk::MetaImageIO::New();
    io->SetDoublePrecision(17);
    writer->SetImageIO(io);
    writer->SetInput(volume);
    writer->SetFileName(file.string());
    writer->Update();
  };
  write(fixed_, images / "fixed.mhd");
  write(moving_, images / "moving.mhd");
  for (std::size_t k = 0; k < std::size(maps); ++k) {
    SCOPED_TRACE(k);
    fs::remove_all(output);
    fs::create_directory(output);
    ASSERT_EQ(registerBlobs(maps[k], output.string()), 0) << registration_.GetErrorMessage();
    const auto byLayer = folderContent(output);

    fs::remove_all(output);
    fs::create_directory(output);
    std::ofstream(images / "parameters.txt") << elastix_layer::detail::renderParameterMap(maps[k]);
    const auto byHand = elastix_layer::detail::runProgram(
        ELASTIX_PROGRAM,
        {"-f", (images / "fixed.mhd").string(), "-m", (images / "moving.mhd").string(), "-p",
         (images / "parameters.txt").string(), "-out", output.string(), "-threads",
         std::to_string(std::max(1U, std::thread::hardware_concurrency()))},
        images / "by_hand.txt");
    ASSERT_EQ(byHand.status, 0) << byHand.failure;
    auto expected = folderContent(output);
    for (auto file = expected.begin(); file != expected.end();) {  // the library keeps these in memory
      file = std::regex_match(file->first, std::regex(R"(result\.0\.[a-z]+)")) ? expected.erase(file) : ++file;
    }
    ASSERT_EQ(byLayer.size(), expected.size());
    for (const auto & [name, text] : expected) {
      ASSERT_EQ(byLayer.count(name), 1U) << name;
      EXPECT_TRUE(byLayer.at(name) == text) << name << " differs:\n" << byLayer.at(name) << "\nby hand:\n" << text;
    }
  }
}

// A file in the output folder that cannot be replaced fails the call, and what was put
// there is whole: no part-written file is left.
TEST_F(RegistrationTest, AFileThatCannotBePutIntoTheOutputFolderFailsTheCall) {
  const fs::path output = folder_ / "output";
  fs::create_directories(output / "TransformParameters.0.txt" / "in the way");
  EXPECT_NE(registerBlobs(translationMap(), output.string()), 0);
  EXPECT_EQ(registration_.GetFailureKind(), elastix_layer::FailureKind::outputFolderNotWritten);
  EXPECT_NE(registration_.GetErrorMessage().find("TransformParameters.0.txt"), std::string::npos)
      << registration_.GetErrorMessage();
  EXPECT_FALSE(registration_.GetResultImage());
  for (const auto & entry : fs::directory_iterator(output)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
  }
}

// Without logging, a missing folder means only that no files are kept: both calls succeed and
// neither creates it. Asking for a log file turns the same path into a failure.
TEST_F(RegistrationTest, MissingOutputFolderIsNotCreated) {
  const fs::path output = folder_ / "missing";
  ASSERT_EQ(registerBlobs(translationMap(), output.string()), 0) << registration_.GetErrorMessage();
  auto maps = registration_.GetTransformParameterMapList();
  transformix::TRANSFORMIX transformation;
  EXPECT_EQ(transformation.TransformImage(moving_.GetPointer(), maps, output.string(), false, false), 0);
  EXPECT_FALSE(fs::exists(output));

  // Logging to a file needs the folder: the library's status for a missing one.
  EXPECT_EQ(registration_.RegisterImages(fixed_.GetPointer(), moving_.GetPointer(), translationMap(), output.string(),
                                         true, false),
            -2);
  EXPECT_EQ(transformation.TransformImage(moving_.GetPointer(), maps, output.string(), true, false), -2);
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(RegistrationTest, TemporaryFolderWithASpaceStillWorks) {
  const fs::path spaced = folder_ / "tmp" / "with space";
  fs::create_directory(spaced);
  // A space is among the characters that isPlainAbsolutePath rejects, so a scratch folder directly
  // below this one would not have a plain path.
  temporaryFolder_->point(spaced);
  EXPECT_EQ(registerBlobs(translationMap()), 0) << registration_.GetErrorMessage();
  EXPECT_EQ(entriesIn(spaced), 0U);
  // This folder lies in "tmp", whose entries TearDown counts, so it has to go first. fs::remove
  // deletes a folder only when it is empty.
  fs::remove(spaced);
}

// The pid of a running elastix whose arguments name a folder below `below`, or 0.
// Processes come and go while /proc is listed: nothing here may throw.
pid_t elastixWorkingBelow(const fs::path & below) {
  // With an error code passed in, the directory iterator reports trouble through it instead of
  // throwing, and the loop then ends.
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Processes appear in /proc under their pid, so names that are not all digits belong to
    // something else.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // If the process has ended in the meantime, the stream reads as empty, and the prefix test
    // below turns it down.
    std::ifstream cmdline(entry->path() / "cmdline", std::ios::binary);
    // The kernel separates the arguments with NUL bytes; std::string keeps them, so the search
    // below reaches past the first argument.
    const std::string arguments{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
    // The program's path must stand at the very start, so a process that merely mentions it is not
    // taken for elastix. Requiring `below` as well leaves out an elastix started by another test
    // process.
    if (arguments.rfind(ELASTIX_PROGRAM, 0) == 0 && arguments.find(below.string()) != std::string::npos) {
      return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    }
  }
  return 0;
}

// Starts a registration that would run for minutes, on a thread of its own, and returns
// the pid of its elastix once that is well into the registration (0 if it was not seen).
pid_t startSlowRegistration(const std::function<int(const Map &)> & registerBlobs, std::future<int> & status,
                            const fs::path & temporaryFolder) {
  Map slow = translationMap();
  slow["MaximumNumberOfIterations"] = {"100000"};
  slow["MinimumStepLength"] = {"0"};
  slow["MinimumGradientMagnitude"] = {"0"};
  status = std::async(std::launch::async, [registerBlobs, slow] { return registerBlobs(slow); });
  pid_t elastix = 0;
  for (int attempt = 0; attempt < 2000 && elastix == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    elastix = elastixWorkingBelow(temporaryFolder);
  }
  if (elastix != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return elastix;
}

TEST_F(RegistrationTest, AKilledProgramFailsTheCallAndLeavesNoFolder) {
  std::future<int> status;
  const pid_t elastix =
      startSlowRegistration([this](const Map & map) { return registerBlobs(map); }, status, folder_ / "tmp");
  if (elastix != 0) {
    kill(elastix, SIGKILL);
  }
  ASSERT_NE(elastix, 0) << "elastix was not seen running";
  EXPECT_NE(status.get(), 0);
  EXPECT_NE(registration_.GetErrorMessage().find("signal 9"), std::string::npos) << registration_.GetErrorMessage();
  EXPECT_EQ(registration_.GetResultImage(), nullptr);
}

// The standard signals (1 to 31) in the "SigBlk:" or "SigIgn:" mask of a process, as
// /proc shows it; the real-time ones above are the C library's own business.
unsigned long standardSignals(pid_t process, const std::string & which) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(which + ":", 0) == 0) {
      return std::stoul(line.substr(which.size() + 1), nullptr, 16) & 0x7fffffffUL;
    }
  }
  return ~0UL;
}

// Ctrl-C in a terminal sends SIGINT to the whole foreground process group. The host
// ignores and blocks it in its own threads, as Octave does; the programs must still end
// by it, and the call with an interrupt.
TEST_F(RegistrationTest, CtrlCEndsTheProgramAndTheCall) {
  if (getpgrp() != getpid() && setpgid(0, 0) != 0) {
    GTEST_SKIP() << "cannot make a process group of this test's own";
  }
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &before);
  const auto previous = std::signal(SIGINT, SIG_IGN);

  std::future<int> status;
  const pid_t elastix =
      startSlowRegistration([this](const Map & map) { return registerBlobs(map); }, status, folder_ / "tmp");
  if (elastix != 0) {
    EXPECT_EQ(standardSignals(elastix, "SigBlk"), 0UL);
    EXPECT_EQ(standardSignals(elastix, "SigIgn"), 0UL);
    kill(-getpgrp(), SIGINT);
  }
  const bool ended = status.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // In this order: a blocked signal stays pending even while ignored.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::signal(SIGINT, previous);
  ASSERT_NE(elastix, 0) << "elastix was not seen running";
  ASSERT_TRUE(ended) << "elastix did not end by SIGINT";
  EXPECT_NE(status.get(), 0);
  EXPECT_EQ(registration_.GetFailureKind(), elastix_layer::FailureKind::interrupted);
  EXPECT_NE(registration_.GetErrorMessage().find("signal 2"), std::string::npos) << registration_.GetErrorMessage();
  EXPECT_EQ(elastixWorkingBelow(folder_ / "tmp"), 0);
}

// With the temporary folder (nearly) full, the programs and ITK's writers report
// success after short writes. Whatever room is left, a call either gives the same
// results as with room to spare or fails as a full temporary folder; it never returns
// a result that came out of an incomplete file. Needs a small tmpfs (as root); else
// the layer's own writes meet a file-size limit instead.
TEST_F(RegistrationTest, AFullTemporaryFolderFailsTheCallNeverTheResult) {
  const Map map = translationMap();
  ASSERT_EQ(registerBlobs(map), 0) << registration_.GetErrorMessage();
  const auto referenceImage = registration_.GetResultImage();
  const auto * reference = dynamic_cast<Volume *>(referenceImage.GetPointer());
  ASSERT_NE(reference, nullptr);
  const std::size_t bytes = reference->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(float);

  const fs::path small = folder_ / "tmp" / "small";
  fs::create_directory(small);
  const bool mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  temporaryFolder_->point(small);
  const auto checkCall = [&](const std::string & situation) {
    SCOPED_TRACE(situation);
    elastix::ELASTIX registration;
    const int status = registration.RegisterImages(fixed_.GetPointer(), moving_.GetPointer(), map, "output", false, false);
    if (status != 0) {
      EXPECT_EQ(registration.GetFailureKind(), elastix_layer::FailureKind::temporaryFolderFull)
          << registration.GetErrorMessage();
      EXPECT_NE(registration.GetErrorMessage().find("temporary folder"), std::string::npos);
      return;
    }
    const auto * result = dynamic_cast<Volume *>(registration.GetResultImage().GetPointer());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::memcmp(result->GetBufferPointer(), reference->GetBufferPointer(), bytes), 0);
    auto maps = registration.GetTransformParameterMapList();
    transformix::TRANSFORMIX transformation;
    if (transformation.TransformImage(moving_.GetPointer(), maps, "output", false, false) != 0) {
      EXPECT_EQ(transformation.GetFailureKind(), elastix_layer::FailureKind::temporaryFolderFull)
          << transformation.GetErrorMessage();
      return;
    }
    const auto * carried = dynamic_cast<Volume *>(transformation.GetResultImage().GetPointer());
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(std::memcmp(carried->GetBufferPointer(), reference->GetBufferPointer(), bytes), 0);
  };
  if (mounted) {
    struct statvfs room {};
    ASSERT_EQ(statvfs(small.c_str(), &room), 0);
    const std::uintmax_t capacity = room.f_bavail * room.f_frsize;
    for (std::uintmax_t left = 16 << 10; left < capacity; left += 44 << 10) {
      {
        std::ofstream filler(small / "filler", std::ios::binary | std::ios::trunc);
        filler << std::string(capacity - left, 'x');
      }
      checkCall(std::to_string(left >> 10) + " KiB left");
      fs::remove(small / "filler");
      EXPECT_EQ(entriesIn(small), 0U) << "files left behind";
    }
    umount2(small.c_str(), MNT_DETACH);
  } else {
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = bytes / 2;
    setrlimit(RLIMIT_FSIZE, &limited);
    checkCall("a file-size limit of " + std::to_string(bytes / 2) + " bytes");
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
  }
  temporaryFolder_->point(folder_ / "tmp");
  fs::remove(small);
}

}  // namespace
