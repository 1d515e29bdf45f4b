/*
 * Prepares a program run, carries it out and passes its text results on. Parameter maps are
 * rendered to scratch files, the program's transform parameters are checked for completeness
 * before they are parsed, and finished text is moved into the caller's folder. Scratch files and
 * output files share writeWhole, but a failed scratch write throws temporaryFolderFull and a
 * failed output write a LayerFailure of its own kind. A program that fails does not throw by
 * itself: its status, kind and message come back in a ProgramCall.
 */
#include "library_call.hpp"

#include "program_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace elastix_layer::detail {

// The error_code overload makes a path that is missing or cannot be reached give false instead of
// an exception.
bool isExistingFolder(const std::string & outputPath) {
  std::error_code notThere;
  return !outputPath.empty() && std::filesystem::is_directory(outputPath, notThere);
}

std::string outputFolderFile(const std::string & outputPath, const std::string & name) {
  // An empty path gives the bare name, relative to the working directory; adding the "/" would
  // point at the root folder instead.
  if (outputPath.empty() || outputPath.back() == '/') {
    return outputPath + name;
  }
  return outputPath + "/" + name;
}

bool switchIsOn(const ParameterMap & map, const std::string & name) {
  const auto entry = map.find(name);
  // An entry without values counts as absent, which also keeps front() off an empty list. Any
  // other first value, "True" included, switches off.
  return entry == map.end() || entry->second.empty() || entry->second.front() == "true";
}

void writeParameterFile(const ParameterMap & map, const std::filesystem::path & file) {
  std::string text;
  try {
    // The whole text is rendered before the file is opened, so a map that cannot be written leaves
    // an existing file untouched.
    text = renderParameterMapExactly(map);
  } catch (const ParameterTextError & unwritable) {
    throw LayerFailure(unwritable.what());
  }
  writeScratchFile(text, file);
}

namespace {

// Writes `content` to a new file (`flags` adds O_EXCL or O_TRUNC) and tells whether all
// of it arrived. Mode 0666 less the umask, as the programs' own files get.
bool writeWhole(const std::string & content, const std::filesystem::path & file, int flags) {
  const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  if (descriptor == -1) {
    return false;
  }
  bool whole = true;
  for (std::size_t done = 0; whole && done < content.size();) {
    // One write may take only a part: if 4096 of 10,000 bytes go out, the next call starts at
    // offset 4096 with 5904 left.
    const ssize_t written = write(descriptor, content.data() + done, content.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else {
      // An interrupted call is repeated from the same offset; any other result without progress
      // ends the loop as a failure.
      whole = written == -1 && errno == EINTR;
    }
  }
  // close comes first in the condition so that the descriptor is released after a failed write
  // too. Its own result counts because some file systems report a write error only here.
  return close(descriptor) == 0 && whole;
}

}  // namespace

void writeScratchFile(const std::string & content, const std::filesystem::path & file) {
  if (!writeWhole(content, file, O_TRUNC)) {
    throw temporaryFolderFull("cannot write " + file.filename().string() + " whole", file.parent_path());
  }
}

std::string readTransformParameterText(const std::filesystem::path & file) {
  const std::string text = readTextFile(file);
  const auto lastEntry = text.rfind("\n(CompressResultImage ");
  // The closing ")\n" alone would accept a text cut right after an earlier entry, so the last line
  // must also be the CompressResultImage entry: the first newline after its start has to be the
  // final character. The size test comes first because size() - 2 would wrap around on a shorter
  // text.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, ")\n") != 0 || lastEntry == std::string::npos ||
      text.find('\n', lastEntry + 1) != text.size() - 1) {
    throw temporaryFolderFull("elastix's " + file.filename().string() + " is incomplete", file.parent_path());
  }
  return text;
}

ParameterMap parseProgramParameterText(const std::string & text, const std::filesystem::path & file) {
  ParameterMap map;
  try {
    parseParameterText(text, map);
  } catch (const ParameterTextError & unreadable) {
    throw LayerFailure("cannot read " + file.filename().string() + ": " + unreadable.what());
  }
  return map;
}

void putIntoOutputFolder(const std::string & content, const std::filesystem::path & file) {
  // Unique among processes (pid) and calls (counter); O_EXCL refuses any leftover.
  static std::atomic<unsigned> calls{0};
  // Beside the target, since a rename works only within one file system. For "result.txt" in
  // process 4711 the first name is ".result.txt.4711.0.part".
  const std::filesystem::path temporary =
      file.parent_path() /
      ("." + file.filename().string() + "." + std::to_string(getpid()) + "." + std::to_string(calls++) + ".part");
  std::error_code renameError;
  if (writeWhole(content, temporary, O_EXCL)) {
    // On POSIX this replaces an existing file in one step, so a reader finds either the old
    // content or the new.
    std::filesystem::rename(temporary, file, renameError);
    if (!renameError) {
      return;
    }
  }
  // renameError is set only when the write succeeded; otherwise errno holds the reason. It is read
  // before remove, which may change it.
  const std::string reason = renameError ? renameError.message() : std::strerror(errno);
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  throw LayerFailure("cannot put " + file.filename().string() + " into the output folder " +
                         file.parent_path().string() + " whole (" + reason + ")",
                     FailureKind::outputFolderNotWritten);
}

ProgramCall runProgramInScratch(const std::string & program, std::vector<std::string> arguments,
                                const std::filesystem::path & programOutput, bool performCout) {
  // Without a thread count elastix runs as slowly as with far too many threads.
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  arguments.insert(arguments.end(), {"-out", programOutput.string(), "-threads", std::to_string(processors)});
  const auto capturedOutput = performCout ? std::filesystem::path() : programOutput.parent_path() / "output.txt";

  const ProgramOutcome outcome = runProgram(program, arguments, capturedOutput);
  // Comes before the status is looked at, so a full file system is reported as such whatever
  // status the program returned.
  requireRoomLeft(programOutput);
  ProgramCall call;
  call.status = outcome.status;
  call.kind = outcome.kind;
  const std::string name = std::filesystem::path(program).filename().string();
  if (outcome.kind == FailureKind::interrupted) {  // its log only shows how far it got
    call.errorMessage = name + " " + outcome.failure;
  } else if (outcome.kind == FailureKind::temporaryFolderFull) {
    call.errorMessage = name + " " + outcome.failure + ": a file in the temporary folder " +
                        programOutput.parent_path().string() + " grew beyond the file-size limit (ulimit -f)";
  } else if (outcome.status != 0) {
    std::string log = readTextFile(programOutput / (name + ".log"));
    // With performCout nothing was captured, so the program's own log is the only source.
    if (log.empty() && !capturedOutput.empty()) {
      log = readTextFile(capturedOutput);
    }
    const std::string relevant = relevantLines(log);
    call.errorMessage = name + " " + outcome.failure + (relevant.empty() ? "" : ":\n" + relevant);
  }
  // After status 0 with neither special kind, errorMessage is still empty.
  return call;
}

}  // namespace elastix_layer::detail
