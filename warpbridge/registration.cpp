#include "registration.hpp"

#include "bridge_error.hpp"

#include <itkParameterFileParser.h>

#include <cmath>
#include <memory>

namespace warpbridge {

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to it.
const char * const kOutputFolder = "output";

namespace {

// The status a stage reports when the library let an ITK exception out.
constexpr int kCaughtExceptionStatus = 100;

// An ITK exception's description without the "ITK ERROR: Class(0x...): " that ITK's
// macros put in front: the object's address means nothing to the user.
std::string describe(const itk::ExceptionObject & e) {
  // For example, "ITK ERROR: Reader(0x5581): no such file" becomes "no such file". Text without
  // the prefix keeps any "): " it contains, and text of nothing but spaces and newlines becomes
  // empty, for which failureText has a replacement.
  std::string text = e.GetDescription();
  const std::string macroPrefix = "ITK ERROR: ";
  if (const auto end = text.find("): "); text.rfind(macroPrefix, 0) == 0 && end != std::string::npos) {
    text.erase(0, end + 3);
  }
  const auto start = text.find_first_not_of(" \n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

template <typename LibraryCall>
StageStatus runStage(LibraryCall && call) {
  try {
    return call();
  } catch (const itk::ExceptionObject & e) {
    return {kCaughtExceptionStatus, describe(e), elastix_layer::FailureKind::failed};
  }
}

// The library's report of a failed call, or a stand-in when it left none.
std::string failureText(const std::string & errorMessage) {
  return errorMessage.empty() ? std::string("no further details were given") : errorMessage;
}

// Throws on the first problem found. Emptiness is tested before sizes, so an empty third volume is
// reported as empty and not as a mismatch.
void requireUsableInputs(const HostVolume & moving, const HostVolume & fixed, const double spacing[3],
                         const HostVolume & third) {
  const struct {
    const HostVolume & volume;
    const char * name;
  } volumes[] = {{fixed, "fixed"}, {moving, "moving"}, {third, "third"}};
  for (const auto & entry : volumes) {
    if (entry.volume.extents.count() == 0) {
      throw BridgeError("emptyVolume", std::string("The ") + entry.name + " volume is empty.");
    }
  }
  if (!(third.extents == moving.extents)) {
    throw BridgeError("sizeMismatch",
                      "The third volume must have the moving volume's size (it is carried along in its space).");
  }
  for (int k = 0; k < 3; ++k) {
    // isfinite is needed beside the sign test because NaN <= 0 is false. The message counts
    // elements from 1, so a bad spacing[0] is reported as element 1.
    if (!std::isfinite(spacing[k]) || spacing[k] <= 0) {
      throw BridgeError("badSpacing", "The spacing must hold three positive, finite values (element " +
                                          std::to_string(k + 1) + " is " + std::to_string(spacing[k]) + ").");
    }
  }
}

// A single-precision image of the volume, with the shared spacing; origin and direction
// stay at New()'s (0, 0, 0) and identity.
VolumeImage::Pointer volumeImage(const HostVolume & volume, const VolumeImage::SpacingType & spacing) {
  auto image = VolumeImage::New();
  const VolumeImage::SizeType size = imageSize(volume.extents);
  image->SetSpacing(spacing);
  // The region must be set before copyArrayToImage, which allocates the buffer from it and throws
  // if it does not cover `size`.
  image->SetRegions(VolumeImage::RegionType(size));
  copyArrayToImage(size, image, volume.voxels);
  return image;
}

// The identifier of a failed stage: the stage's own, unless the kind of failure needs
// a remedy of its own.
std::string mnemonicOf(const StageStatus & stage, const char * stageMnemonic) {
  switch (stage.kind) {
    case elastix_layer::FailureKind::temporaryFolderFull: return "temporaryFolderFull";
    case elastix_layer::FailureKind::interrupted: return "interrupted";
    case elastix_layer::FailureKind::outputFolderNotWritten: return "outputNotWritten";
    default: return stageMnemonic;
  }
}

void requireSuccess(const StageStatus & stage, const char * mnemonic, const char * what) {
  if (stage.status != 0) {
    const std::string ending = stage.kind == elastix_layer::FailureKind::interrupted ? " was interrupted" : " failed";
    throw BridgeError(mnemonicOf(stage, mnemonic), std::string(what) + ending + " (status " +
                                                       std::to_string(stage.status) + "): " + failureText(stage.failure));
  }
}

}  // namespace

ParameterMap loadParameterMap(const char * fileName) {
  auto parser = itk::ParameterFileParser::New();
  parser->SetParameterFileName(fileName);
  try {
    parser->ReadParameterFile();
  } catch (const itk::ExceptionObject & e) {
    throw BridgeError("parameterFileNotRead",
                      std::string("Reading the parameter file '") + fileName + "' failed: " + describe(e));
  }
  return parser->GetParameterMap();
}

StageStatus runRegistration(elastix::ELASTIX & registration, ImagePointer fixed, ImagePointer moving,
                            ParameterMap parameterMap, bool performLogging, bool performCout) {
  return runStage([&]() -> StageStatus {
    const int status = registration.RegisterImages(fixed, moving, parameterMap, kOutputFolder, performLogging,
                                                   performCout, nullptr, nullptr);
    return {status, registration.GetErrorMessage(), registration.GetFailureKind()};
  });
}

StageStatus runTransformation(transformix::TRANSFORMIX & transformation, ImagePointer image,
                              elastix::ELASTIX & registration, bool performLogging, bool performCout) {
  return runStage([&]() -> StageStatus {
    auto transformMaps = registration.GetTransformParameterMapList();
    const int status =
        transformation.TransformImage(image, transformMaps, kOutputFolder, performLogging, performCout);
    return {status, transformation.GetErrorMessage(), transformation.GetFailureKind()};
  });
}

void registerAndTransform(const HostVolume & moving, const HostVolume & fixed, const double spacing[3],
                          const HostVolume & third, double * carried, double * registered,
                          const char * parameterFileName) {
  requireUsableInputs(moving, fixed, spacing, third);
  // Read first: a file that does not parse whole stops the call before any image exists.
  const ParameterMap parameterMap = loadParameterMap(parameterFileName);
  VolumeImage::SpacingType imageSpacing;
  // Host spacing (1, 2, 3), given as rows, columns, slices, becomes ITK spacing (2, 1, 3), the
  // same swap that imageSize makes for the extents.
  imageSpacing[0] = spacing[1];  // ITK x runs along the host's columns
  imageSpacing[1] = spacing[0];
  imageSpacing[2] = spacing[2];

  const VolumeImage::Pointer fixedImage = volumeImage(fixed, imageSpacing);
  const VolumeImage::Pointer movingImage = volumeImage(moving, imageSpacing);
  const VolumeImage::Pointer thirdImage = volumeImage(third, imageSpacing);

  // Declared in this order so that the transformix object goes first, while elastix's
  // still exists, on every path out of here.
  const auto registration = std::make_unique<elastix::ELASTIX>();
  requireSuccess(runRegistration(*registration, fixedImage, movingImage, parameterMap, false, false),
                 "registrationFailed", "Registration");
  const ImagePointer registeredImage = registration->GetResultImage();
  // A registration can succeed and still leave no image, so the status alone does not show this.
  // Testing here names the cause and saves running the transformation.
  if (!registeredImage) {
    throw BridgeError("noResultImage",
                      "Registration left no result image: the parameter file must leave \"WriteResultImage\" at "
                      "\"true\".");
  }

  const auto transformation = std::make_unique<transformix::TRANSFORMIX>();
  requireSuccess(runTransformation(*transformation, thirdImage, *registration, false, false),
                 "transformationFailed", "Transformation");
  // Both results lie on the fixed volume's grid, so its size governs both copies, even though
  // `third` came in with the moving volume's extents.
  const VolumeImage::SizeType fixedSize = imageSize(fixed.extents);
  copyImageToArray(fixedSize, transformation->GetResultImage(), carried);
  copyImageToArray(fixedSize, registeredImage, registered);
}

}  // namespace warpbridge
