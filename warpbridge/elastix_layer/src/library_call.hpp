// What the ELASTIX and TRANSFORMIX classes share: the library's rules for the caller's
// output folder and parameter maps, and one run of a program inside a scratch folder.
#pragma once

#include "parameter_text.hpp"
#include "program_run.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace elastix_layer::detail {

// The library's status when logging to a file is asked for and the output folder is
// missing.
constexpr int outputFolderMissingStatus = -2;

bool isExistingFolder(const std::string & outputPath);

// A file in the caller's output folder, named as the library names it: the folder, a
// "/" unless it ends with one, the name.
std::string outputFolderFile(const std::string & outputPath, const std::string & name);

// Whether a switch such as "WriteResultImage" is on: absent counts as the default
// "true"; otherwise only the exact value "true" is.
bool switchIsOn(const ParameterMap & map, const std::string & name);

// Writes `map` as a parameter file that the programs read back as exactly `map`; throws
// LayerFailure naming the entry that cannot be written so, and temporaryFolderFull when
// the file comes out incomplete.
void writeParameterFile(const ParameterMap & map, const std::filesystem::path & file);

// Writes `content` to `file` whole, checked; throws temporaryFolderFull when it cannot.
void writeScratchFile(const std::string & content, const std::filesystem::path & file);

// The text of a transform parameter file that elastix wrote, checked complete: elastix
// ends every such file with its resampler's entries, the last "CompressResultImage".
// Throws temporaryFolderFull when the file is missing any of it.
std::string readTransformParameterText(const std::filesystem::path & file);

// Parses parameter-file text; throws LayerFailure naming `file` when it cannot.
ParameterMap parseProgramParameterText(const std::string & text, const std::filesystem::path & file);

// Puts `content` into the caller's output folder as `file`: written whole under a
// temporary name beside it, then renamed into place, so that nobody ever sees a part
// of it. Throws LayerFailure (kind outputFolderNotWritten) when it cannot.
void putIntoOutputFolder(const std::string & content, const std::filesystem::path & file);

struct ProgramCall {
  int status = 0;
  std::string errorMessage;  // after a non-zero status: what went wrong
  FailureKind kind = FailureKind::none;
};

// Runs `program` (elastix or transformix) with `arguments`, then "-out" `programOutput`
// and "-threads" with the processor count. `performCout` forwards the program's output
// to ours; otherwise it is kept in the scratch folder for the error message, which
// comes from the program's log in `programOutput` where it wrote one. Throws
// temporaryFolderFull when the program left its file system without room.
ProgramCall runProgramInScratch(const std::string & program, std::vector<std::string> arguments,
                                const std::filesystem::path & programOutput, bool performCout);

}  // namespace elastix_layer::detail
