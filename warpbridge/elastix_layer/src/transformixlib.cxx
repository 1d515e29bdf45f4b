// transformix::TRANSFORMIX served by the transformix program: the image and the chain of
// transform parameter maps go to a private scratch folder, the program resamples there,
// and the result image comes back from the file it wrote.
#include "transformixlib.h"

#include "image_files.hpp"
#include "library_call.hpp"
#include "program_run.hpp"

namespace transformix {
namespace {

using namespace elastix_layer::detail;
namespace fs = std::filesystem;

// Writes the maps as transform parameter files, each linked to the one before it by its
// absolute path (a relative link would resolve against the current folder), and returns
// the last, which transformix starts from. The result comes back as a MetaImage.
fs::path writeTransformChain(const std::vector<ParameterMap> & maps, const fs::path & scratch) {
  fs::path previous;
  for (std::size_t stage = 0; stage < maps.size(); ++stage) {
    ParameterMap map = maps[stage];
    if (stage > 0) {
      map["InitialTransformParametersFileName"] = {previous.string()};
    }
    map["ResultImageFormat"] = {"mhd"};
    previous = scratch / ("transform." + std::to_string(stage) + ".txt");
    writeParameterFile(map, previous);
  }
  return previous;
}

}  // namespace

TRANSFORMIX::TRANSFORMIX() = default;
TRANSFORMIX::~TRANSFORMIX() = default;

int TRANSFORMIX::TransformImage(ImagePointer inputImage, ParameterMapType & parameterMap, std::string outputPath,
                                bool performLogging, bool performCout) {
  std::vector<ParameterMapType> parameterMaps{parameterMap};
  return TransformImage(inputImage, parameterMaps, outputPath, performLogging, performCout);
}

int TRANSFORMIX::TransformImage(ImagePointer inputImage, std::vector<ParameterMapType> & parameterMaps,
                                std::string outputPath, bool performLogging, bool performCout) {
  m_ResultImage = nullptr;
  m_ErrorMessage.clear();
  m_FailureKind = elastix_layer::FailureKind::none;
  if (performLogging && !isExistingFolder(outputPath)) {
    m_ErrorMessage = "the output folder \"" + outputPath + "\" does not exist";
    m_FailureKind = elastix_layer::FailureKind::failed;
    return outputFolderMissingStatus;
  }
  try {
    if (!inputImage) {
      throw LayerFailure("no input image is given");
    }
    if (parameterMaps.empty()) {
      throw LayerFailure("no transform parameter map is given");
    }
    const ScratchFolder scratch;
    const fs::path programOutput = scratch.path() / "out";
    fs::create_directory(programOutput);
    const fs::path input = scratch.path() / "input.mhd";
    writeMetaImage(*inputImage, input, "input image");
    const fs::path chain = writeTransformChain(parameterMaps, scratch.path());

    const ProgramCall call =
        runProgramInScratch(TRANSFORMIX_PROGRAM, {"-in", input.string(), "-tp", chain.string()}, programOutput,
                            performCout);
    if (call.status != 0) {
      m_ErrorMessage = call.errorMessage;
      m_FailureKind = call.kind;
      return call.status;
    }
    m_ResultImage = readImageFile(programOutput / "result.mhd", "result image of transformix");
    // The library writes nothing else into the output folder; its log only on request.
    if (performLogging) {
      putIntoOutputFolder(readTextFile(programOutput / "transformix.log"), outputFolderFile(outputPath, "transformix.log"));
    }
  } catch (const LayerFailure & failure) {
    m_ErrorMessage = failure.what();
    m_FailureKind = failure.kind();
    m_ResultImage = nullptr;
    return 1;
  }
  return 0;
}

TRANSFORMIX::ImagePointer TRANSFORMIX::GetResultImage() {
  return m_ResultImage;
}

}  // namespace transformix
