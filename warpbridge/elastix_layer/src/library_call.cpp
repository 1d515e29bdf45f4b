/*
 * Carries one run of an elastix program from parameter maps to a status and message. Maps go out
 * through writeParameterFile and come back through readProgramParameterFile; both turn ITK
 * exceptions into LayerFailure, the type that TRANSFORMIX::TransformImage catches.
 * runProgramInScratch adds its own arguments, starts the program and, on a non-zero status,
 * condenses the log. The parent of `programOutput` must already exist, as captured output goes
 * there.
 */
#include "library_call.hpp"

#include "program_run.hpp"

#include <itkParameterFileParser.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace elastix_layer::detail {

bool isExistingFolder(const std::string & outputPath) {
  std::error_code notThere;
  return !outputPath.empty() && std::filesystem::is_directory(outputPath, notThere);
}

std::string outputFolderFile(const std::string & outputPath, const std::string & name) {
  if (outputPath.empty() || outputPath.back() == '/') {
    return outputPath + name;
  }
  return outputPath + "/" + name;
}

bool switchIsOn(const ParameterMap & map, const std::string & name) {
  // An entry without values counts as on, like an absent one; otherwise the first value alone
  // decides, so {"false", "true"} is off.
  const auto entry = map.find(name);
  return entry == map.end() || entry->second.empty() || entry->second.front() == "true";
}

void writeParameterFile(const ParameterMap & map, const std::filesystem::path & file) {
  std::string text;
  try {
    // Rendering comes before the file is opened, so a map that cannot be written leaves no file
    // behind.
    text = renderParameterMapExactly(map);
  } catch (const itk::ExceptionObject & unwritable) {
    throw LayerFailure(unwritable.GetDescription());
  }
  std::ofstream stream(file, std::ios::binary);
  stream << text;
  // The flush pushes buffered text out now, so a full disk is noticed here; it also fails when the
  // file could not be opened.
  if (!stream.flush()) {
    throw LayerFailure("cannot write the parameter file " + file.string());
  }
}

ParameterMap readProgramParameterFile(const std::filesystem::path & file) {
  auto parser = itk::ParameterFileParser::New();
  parser->SetParameterFileName(file.string());
  try {
    parser->ReadParameterFile();
  } catch (const itk::ExceptionObject & unreadable) {
    throw LayerFailure("cannot read " + file.filename().string() + ": " + unreadable.GetDescription());
  }
  return parser->GetParameterMap();
}

ProgramCall runProgramInScratch(const std::string & program, std::vector<std::string> arguments,
                                const std::filesystem::path & programOutput, bool performCout) {
  // Without a thread count elastix runs as slowly as with far too many threads.
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  arguments.insert(arguments.end(), {"-out", programOutput.string(), "-threads", std::to_string(processors)});
  // An empty path leaves the program's streams alone. Otherwise, for /tmp/s/out, the file is
  // /tmp/s/output.txt.
  const auto capturedOutput = performCout ? std::filesystem::path() : programOutput.parent_path() / "output.txt";

  const ProgramOutcome outcome = runProgram(program, arguments, capturedOutput);
  ProgramCall call;
  call.status = outcome.status;
  if (outcome.status != 0) {
    const std::string name = std::filesystem::path(program).filename().string();
    std::string log = readTextFile(programOutput / (name + ".log"));
    if (log.empty() && !capturedOutput.empty()) {
      log = readTextFile(capturedOutput);
    }
    const std::string relevant = relevantLines(log);
    call.errorMessage = name + " " + outcome.failure + (relevant.empty() ? "" : ":\n" + relevant);
  }
  return call;
}

}  // namespace elastix_layer::detail
