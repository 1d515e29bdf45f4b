// elastix::ELASTIX served by the elastix program: the images and parameter maps go to a
// private scratch folder, the program registers them there, and the transform
// parameter maps and the result image come back from the files it wrote.
#include "elastixlib.h"

#include "full_precision.hpp"
#include "image_files.hpp"
#include "library_call.hpp"
#include "program_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>

namespace elastix {
namespace {

using namespace elastix_layer::detail;
namespace fs = std::filesystem;
using ParameterMapListType = ELASTIX::ParameterMapListType;

constexpr const char * binaryParametersSwitch = "UseBinaryFormatForTransformationParameters";

// The caller's map with what the layer needs of the program's files: the transform
// parameters also as 8-byte doubles (the text has 6 decimals only) and the final
// transform parameter file, which brings the transform parameter map back. Neither
// changes the registration; the files for the caller's output folder are rebuilt as
// elastix writes them under the caller's own switches (callersTransformText).
ParameterMap mapForProgram(ParameterMap map) {
  map[binaryParametersSwitch] = {"true"};
  map["WriteFinalTransformParameters"] = {"true"};
  return map;
}

// Not switchIsOn: this switch is off by default.
bool wantsBinaryParameters(const ParameterMap & map) {
  const auto entry = map.find(binaryParametersSwitch);
  return entry != map.end() && entry->second == ParameterValues{"true"};
}

std::vector<double> readBinaryParameters(const fs::path & file, const ParameterMap & map) {
  const std::string bytes = readTextFile(file);
  const auto count = map.find("NumberOfParameters");
  if (count == map.end() || count->second.empty() ||
      std::to_string(bytes.size() / sizeof(double)) != count->second.front() || bytes.size() % sizeof(double) != 0) {
    throw temporaryFolderFull("elastix's binary transform parameters " + file.filename().string() + " are incomplete",
                              file.parent_path());
  }
  std::vector<double> parameters(bytes.size() / sizeof(double));
  if (!bytes.empty()) {
    std::memcpy(parameters.data(), bytes.data(), bytes.size());
  }
  return parameters;
}

// The file of binary parameters that a transform parameter map written with them names.
fs::path binaryParametersFile(const ParameterMap & map) {
  const auto entry = map.find("TransformParameters");
  return entry == map.end() || entry->second.empty() ? fs::path() : fs::path(entry->second.front());
}

// What the library hands out: where elastix wrote its own files, their place in the
// caller's output folder.
struct Places {
  fs::path programOutput;
  std::string outputPath;
};

// `text` with the program's output folder, wherever elastix named it (links to earlier
// transform files, binary parameters), replaced by the caller's.
std::string inCallersFolder(std::string text, const Places & places) {
  const std::string programFolder = places.programOutput.string() + "/";
  const std::string callersFolder = outputFolderFile(places.outputPath, "");
  for (auto at = text.find(programFolder); at != std::string::npos;
       at = text.find(programFolder, at + callersFolder.size())) {
    text.replace(at, programFolder.size(), callersFolder);
  }
  return text;
}

// The decimals elastix prints transform parameters with.
int outputPrecision(const ParameterMap & callerMap) {
  const auto entry = callerMap.find("DefaultOutputPrecision");
  return entry == callerMap.end() || entry->second.empty() ? 6 : std::atoi(entry->second.front().c_str());
}

void replaceLine(std::string & text, const std::string & start, const std::string & line) {
  const auto at = text.find("\n" + start);
  if (at != std::string::npos) {
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
  }
}

// A transform parameter file that elastix wrote with binary parameters, as elastix
// writes it under the caller's map: the parameters as text unless the caller asked for
// the binary file, and the caller's output folder in place of the program's.
std::string callersTransformText(std::string text, const fs::path & file, const ParameterMap & callerMap,
                                 const Places & places) {
  if (!wantsBinaryParameters(callerMap)) {
    const ParameterMap map = parseProgramParameterText(text, file);
    const int precision = outputPrecision(callerMap);
    std::string parameters = "(TransformParameters";
    for (const double value : readBinaryParameters(binaryParametersFile(map), map)) {
      char printed[512];
      std::snprintf(printed, sizeof printed, " %.*f", precision, value);
      parameters += printed;
    }
    replaceLine(text, "(TransformParameters ", parameters + ")");
    replaceLine(text, std::string("(") + binaryParametersSwitch + " ",
                std::string("(") + binaryParametersSwitch + " \"false\")");
  }
  return inCallersFolder(text, places);
}

// A final transform parameter file of the program as the library's transform parameter
// map: every real value at full precision, and links to earlier transform files
// pointing into the caller's output folder.
ParameterMap transformParameterMap(const fs::path & file, const ParameterMap & callerMap, const ImageGeometry & fixed,
                                   const Places & places) {
  ParameterMap map = parseProgramParameterText(readTransformParameterText(file), file);
  for (std::string & link : map["InitialTransformParametersFileName"]) {
    link = inCallersFolder(link, places);
  }
  ParameterValues parameters;
  for (const double value : readBinaryParameters(file.string() + ".dat", map)) {
    parameters.push_back(fullPrecisionText(value));
  }
  map["TransformParameters"] = parameters;
  map[binaryParametersSwitch] = {"false"};
  restoreFullPrecision(map, callerMap, fixed);
  return map;
}

std::string transformFileName(std::size_t stage) {
  return "TransformParameters." + std::to_string(stage) + ".txt";
}

// The registration stage of a transform parameter file (or of its binary parameters,
// "TransformParameters.1.txt.dat"): 1 for "TransformParameters.1.txt" and for the files
// written after each resolution or iteration such as "TransformParameters.1.R0.txt";
// nothing for other files.
std::optional<std::size_t> stageOfTransformFile(const std::string & name) {
  static const std::regex transformFile(R"(TransformParameters\.([0-9]+)(\..+)?\.txt(\.dat)?)");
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

// What a program file becomes in the caller's output folder: elastix's own bytes for
// the caller's map; nothing for the stage results, which the library keeps in memory,
// for the files that the layer alone asked for, and for elastix.log unless logging to a
// file is asked for.
std::optional<std::string> callersFile(const Registration & registration, const fs::path & file) {
  const std::string name = file.filename().string();
  if (isStageResultFile(name) || (name == "elastix.log" && !registration.performLogging)) {
    return std::nullopt;
  }
  const auto stage = stageOfTransformFile(name);
  if (!stage) {
    return readTextFile(file);
  }
  const ParameterMap & callerMap = registration.callerMaps.at(*stage);
  const bool isFinal = name.rfind(transformFileName(*stage), 0) == 0;
  const bool isBinary = file.extension() == ".dat";
  if ((isFinal && !switchIsOn(callerMap, "WriteFinalTransformParameters")) ||
      (isBinary && !wantsBinaryParameters(callerMap))) {
    return std::nullopt;
  }
  if (isBinary) {
    return readTextFile(file);
  }
  return callersTransformText(readTransformParameterText(file), file, callerMap, registration.places);
}

// Puts what elastix's library writes into an existing output folder, each file whole.
// All of it is read and checked before the first file goes there.
void fillOutputFolder(const Registration & registration) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto & entry : fs::directory_iterator(registration.places.programOutput)) {
    if (auto content = callersFile(registration, entry.path())) {
      files.emplace_back(entry.path().filename().string(), std::move(*content));
    }
  }
  for (const auto & [name, content] : files) {
    putIntoOutputFolder(content, outputFolderFile(registration.places.outputPath, name));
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

// The file name of a stage's result image: "result.0." and the caller's format.
std::string resultFileName(std::size_t stage, const ParameterMap & callerMap) {
  const auto format = callerMap.find("ResultImageFormat");
  const std::string extension = format == callerMap.end() || format->second.empty() ? "mhd" : format->second.front();
  return "result." + std::to_string(stage) + "." + extension;
}

struct Result {
  ProgramCall call;
  ParameterMapListType transformMaps;
  ELASTIX::ImagePointer image;
};

Result runRegistration(const Registration & registration, const std::vector<std::string> & imageArguments,
                       const ImageGeometry & fixed, const fs::path & scratch, bool performCout) {
  std::vector<std::string> arguments = imageArguments;
  for (std::size_t stage = 0; stage < registration.callerMaps.size(); ++stage) {
    const fs::path file = scratch / ("parameters." + std::to_string(stage) + ".txt");
    writeParameterFile(mapForProgram(registration.callerMaps[stage]), file);
    arguments.insert(arguments.end(), {"-p", file.string()});
  }
  Result result;
  result.call = runProgramInScratch(ELASTIX_PROGRAM, arguments, registration.places.programOutput, performCout);
  if (result.call.status != 0) {
    return result;
  }
  const auto & places = registration.places;
  for (std::size_t stage = 0; stage < registration.callerMaps.size(); ++stage) {
    const fs::path file = places.programOutput / transformFileName(stage);
    if (!fs::is_regular_file(file)) {
      throw LayerFailure("elastix wrote no " + transformFileName(stage));
    }
    result.transformMaps.push_back(transformParameterMap(file, registration.callerMaps[stage], fixed, places));
  }
  const std::size_t lastStage = registration.callerMaps.size() - 1;
  const ParameterMap & lastMap = registration.callerMaps.back();
  if (switchIsOn(lastMap, "WriteResultImage")) {
    result.image = readImageFile(places.programOutput / resultFileName(lastStage, lastMap), "result image of elastix");
  }
  if (isExistingFolder(places.outputPath)) {
    fillOutputFolder(registration);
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
  m_FailureKind = elastix_layer::FailureKind::none;
  if (performLogging && !isExistingFolder(outputPath)) {
    m_ErrorMessage = "the output folder \"" + outputPath + "\" does not exist";
    m_FailureKind = elastix_layer::FailureKind::failed;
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

    Result result = runRegistration(registration, imageArguments, geometryOf(*fixedImage), scratch.path(),
                                    performCout);
    m_ErrorMessage = result.call.errorMessage;
    m_FailureKind = result.call.kind;
    m_TransformParameterMapList = std::move(result.transformMaps);
    m_ResultImage = result.image;
    return result.call.status;
  } catch (const LayerFailure & failure) {
    m_ErrorMessage = failure.what();
    m_FailureKind = failure.kind();
    m_TransformParameterMapList.clear();
    m_ResultImage = nullptr;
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
