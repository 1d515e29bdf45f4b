// elastix::ELASTIX served by the elastix program: the images and parameter maps go to a
// private scratch folder, the program registers them there, and the transform
// parameter maps and the result image come back from the files it wrote.
#include "elastixlib.h"

#include "image_files.hpp"
#include "library_call.hpp"
#include "program_run.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <regex>

namespace elastix {
namespace {

using namespace elastix_layer::detail;
namespace fs = std::filesystem;
using ParameterMapListType = ELASTIX::ParameterMapListType;

constexpr const char * binaryParametersSwitch = "UseBinaryFormatForTransformationParameters";

// The caller's map with what the layer needs of the program's files: the transform
// parameters also as 8-byte doubles (the text has 6 decimals only), the result image as
// a MetaImage, and the final transform parameter file, which brings the transform
// parameter map back. readTransformParameterFile undoes the first two in the maps it
// returns.
ParameterMap mapForProgram(ParameterMap map) {
  map[binaryParametersSwitch] = {"true"};
  map["ResultImageFormat"] = {"mhd"};
  map["WriteFinalTransformParameters"] = {"true"};
  return map;
}

std::string fullPrecisionText(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;  // shortest exact form
  return {text, end};
}

ParameterValues readBinaryParameters(const fs::path & file, const ParameterMap & map) {
  std::ifstream stream(file, std::ios::binary);
  std::vector<double> parameters;
  for (double value; stream.read(reinterpret_cast<char *>(&value), sizeof value);) {
    parameters.push_back(value);
  }
  const auto count = map.find("NumberOfParameters");
  if (!stream.eof() || count == map.end() || count->second.empty() ||
      count->second.front() != std::to_string(parameters.size())) {
    throw LayerFailure("elastix's binary transform parameters " + file.filename().string() + " are unreadable");
  }
  ParameterValues values;
  for (const double parameter : parameters) {
    values.push_back(fullPrecisionText(parameter));
  }
  return values;
}

// What the library hands out: where elastix wrote its own files, their place in the
// caller's output folder.
struct Places {
  fs::path programOutput;
  std::string outputPath;
};

// A transform parameter file of the program as the library's transform parameter map:
// the parameters as text at full precision, the caller's result format, and links to
// earlier transform files pointing into the caller's output folder.
ParameterMap readTransformParameterFile(const fs::path & file, const ParameterMap & callerMap,
                                        const Places & places) {
  ParameterMap map = readProgramParameterFile(file);
  // Not switchIsOn: this switch is off by default.
  if (map[binaryParametersSwitch] == ParameterValues{"true"} && !map["TransformParameters"].empty()) {
    map["TransformParameters"] = readBinaryParameters(map["TransformParameters"].front(), map);
  }
  map[binaryParametersSwitch] = {"false"};
  if (const auto format = callerMap.find("ResultImageFormat"); format != callerMap.end()) {
    map["ResultImageFormat"] = format->second;
  }
  const std::string programFolder = places.programOutput.string() + "/";
  for (std::string & link : map["InitialTransformParametersFileName"]) {
    if (link.rfind(programFolder, 0) == 0) {
      link = outputFolderFile(places.outputPath, link.substr(programFolder.size()));
    }
  }
  return map;
}

std::string transformFileName(std::size_t stage) {
  return "TransformParameters." + std::to_string(stage) + ".txt";
}

// The registration stage of a transform parameter file: 1 for "TransformParameters.1.txt"
// and for the files written after each resolution or iteration such as
// "TransformParameters.1.R0.txt"; nothing for other files.
std::optional<std::size_t> stageOfTransformFile(const std::string & name) {
  static const std::regex transformFile(R"(TransformParameters\.([0-9]+)(\..+)?\.txt)");
  std::smatch parts;
  if (!std::regex_match(name, parts, transformFile)) {
    return std::nullopt;
  }
  return std::stoul(parts[1]);
}

// "result.0.mhd" and its "result.0.raw": the result of a stage, which the library keeps
// in memory. Results after each resolution ("result.0.R0.mhd") are files of its own.
bool isStageResultFile(const std::string & name) {
  static const std::regex stageResult(R"(result\.[0-9]+\.[^.]+)");
  return std::regex_match(name, stageResult);
}

struct Registration {
  const ParameterMapListType & callerMaps;
  bool performLogging = false;
  Places places;
};

// What elastix's library writes into an existing output folder: everything the program
// wrote except the stage results and the binary parameters (the transform files carry
// the parameters as text instead); elastix.log only when logging to a file is asked for.
void fillOutputFolder(const Registration & registration, const ParameterMapListType & transformMaps) {
  const auto & places = registration.places;
  for (const auto & entry : fs::directory_iterator(places.programOutput)) {
    const std::string name = entry.path().filename().string();
    const fs::path destination = outputFolderFile(places.outputPath, name);
    if (isStageResultFile(name) || entry.path().extension() == ".dat" ||
        (name == "elastix.log" && !registration.performLogging)) {
      continue;
    }
    const auto stage = stageOfTransformFile(name);
    if (!stage) {
      std::error_code dropped;  // as the library drops what it cannot write there
      fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing, dropped);
      continue;
    }
    const ParameterMap & callerMap = registration.callerMaps.at(*stage);
    const bool isFinal = name == transformFileName(*stage);
    if (isFinal && !switchIsOn(callerMap, "WriteFinalTransformParameters")) {
      continue;
    }
    const ParameterMap map =
        isFinal ? transformMaps.at(*stage) : readTransformParameterFile(entry.path(), callerMap, places);
    std::ofstream(destination, std::ios::binary) << renderParameterMap(map);
  }
}

void requireDimensions(const ParameterMapListType & maps) {
  for (const auto & map : maps) {
    for (const char * name : {"FixedImageDimension", "MovingImageDimension"}) {
      const auto entry = map.find(name);
      if (entry == map.end() || entry->second.empty()) {
        throw LayerFailure(std::string("the parameter map lacks \"") + name + "\"");
      }
    }
  }
}

struct Result {
  int status = 0;
  std::string errorMessage;
  ParameterMapListType transformMaps;
  ELASTIX::ImagePointer image;
};

Result runRegistration(const Registration & registration, const std::vector<std::string> & imageArguments,
                       const fs::path & scratch, bool performCout) {
  std::vector<std::string> arguments = imageArguments;
  for (std::size_t stage = 0; stage < registration.callerMaps.size(); ++stage) {
    const fs::path file = scratch / ("parameters." + std::to_string(stage) + ".txt");
    writeParameterFile(mapForProgram(registration.callerMaps[stage]), file);
    arguments.insert(arguments.end(), {"-p", file.string()});
  }
  const ProgramCall call =
      runProgramInScratch(ELASTIX_PROGRAM, arguments, registration.places.programOutput, performCout);
  Result result;
  result.status = call.status;
  result.errorMessage = call.errorMessage;
  if (result.status != 0) {
    return result;
  }
  const auto & places = registration.places;
  for (std::size_t stage = 0; stage < registration.callerMaps.size(); ++stage) {
    const fs::path file = places.programOutput / transformFileName(stage);
    if (!fs::is_regular_file(file)) {
      throw LayerFailure("elastix wrote no " + transformFileName(stage));
    }
    result.transformMaps.push_back(readTransformParameterFile(file, registration.callerMaps[stage], places));
  }
  const std::size_t lastStage = registration.callerMaps.size() - 1;
  if (switchIsOn(registration.callerMaps.back(), "WriteResultImage")) {
    const fs::path file = places.programOutput / ("result." + std::to_string(lastStage) + ".mhd");
    result.image = readMetaImage(file, "result image of elastix");
  }
  if (isExistingFolder(places.outputPath)) {
    fillOutputFolder(registration, result.transformMaps);
  }
  return result;
}

}  // namespace

ELASTIX::ELASTIX() = default;
ELASTIX::~ELASTIX() = default;

int ELASTIX::RegisterImages(ImagePointer fixedImage, ImagePointer movingImage, const ParameterMapType & parameterMap,
                            const std::string & outputPath, bool performLogging, bool performCout,
                            ImagePointer fixedMask, ImagePointer movingMask) {
  return RegisterImages(fixedImage, movingImage, std::vector<ParameterMapType>{parameterMap}, outputPath,
                        performLogging, performCout, fixedMask, movingMask);
}

int ELASTIX::RegisterImages(ImagePointer fixedImage, ImagePointer movingImage,
                            const std::vector<ParameterMapType> & parameterMaps, const std::string & outputPath,
                            bool performLogging, bool performCout, ImagePointer fixedMask, ImagePointer movingMask,
                            ObjectPointer transform) {
  m_ResultImage = nullptr;
  m_TransformParameterMapList.clear();
  m_ErrorMessage.clear();
  if (performLogging && !isExistingFolder(outputPath)) {
    m_ErrorMessage = "the output folder \"" + outputPath + "\" does not exist";
    return outputFolderMissingStatus;
  }
  try {
    if (!fixedImage || !movingImage) {
      throw LayerFailure("the fixed and the moving image must both be given");
    }
    if (parameterMaps.empty()) {
      throw LayerFailure("no parameter map is given");
    }
    if (transform) {
      throw LayerFailure("an initial transform object is not supported; give it in the parameter map instead");
    }
    requireDimensions(parameterMaps);

    const ScratchFolder scratch;
    const Registration registration{parameterMaps, performLogging, {scratch.path() / "out", outputPath}};
    fs::create_directory(registration.places.programOutput);
    std::vector<std::string> imageArguments;
    const auto addImage = [&](const ImagePointer & image, const char * option, const char * name, const char * role) {
      if (image) {
        const fs::path file = scratch.path() / name;
        writeMetaImage(*image, file, role);
        imageArguments.insert(imageArguments.end(), {option, file.string()});
      }
    };
    addImage(fixedImage, "-f", "fixed.mhd", "fixed image");
    addImage(movingImage, "-m", "moving.mhd", "moving image");
    addImage(fixedMask, "-fMask", "fixedMask.mhd", "fixed mask");
    addImage(movingMask, "-mMask", "movingMask.mhd", "moving mask");

    Result result = runRegistration(registration, imageArguments, scratch.path(), performCout);
    m_ErrorMessage = result.errorMessage;
    m_TransformParameterMapList = std::move(result.transformMaps);
    m_ResultImage = result.image;
    return result.status;
  } catch (const LayerFailure & failure) {
    m_ErrorMessage = failure.what();
    return 1;
  }
}

ELASTIX::ImagePointer ELASTIX::GetResultImage() {
  return m_ResultImage;
}

ELASTIX::ParameterMapType ELASTIX::GetTransformParameterMap() {
  return m_TransformParameterMapList.empty() ? ParameterMapType() : m_TransformParameterMapList.back();
}

ELASTIX::ParameterMapListType ELASTIX::GetTransformParameterMapList() {
  return m_TransformParameterMapList;
}

}  // namespace elastix
