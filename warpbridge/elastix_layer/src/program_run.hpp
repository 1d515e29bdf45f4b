// Running the elastix programs: a private scratch folder per call and the program run
// itself, with an argument vector and no shell in between.
#pragma once

#include "elastix_layer_failure.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace elastix_layer::detail {

// A failure of the layer's own work (a folder it cannot make, an image it cannot hand
// over, a result the program did not leave): the call returns 1 with this message.
class LayerFailure : public std::runtime_error {
public:
  explicit LayerFailure(const std::string & message, FailureKind kind = FailureKind::failed)
    : std::runtime_error(message), kind_(kind) {}
  FailureKind kind() const { return kind_; }

private:
  FailureKind kind_;
};

// The failure for a file in the temporary folder `folder` that came out incomplete: in
// practice the folder's file system is full, or a file-size limit was reached.
LayerFailure temporaryFolderFull(const std::string & what, const std::filesystem::path & folder);

// Throws temporaryFolderFull when the file system of `folder` has no block left, the
// state a program leaves behind when some of its writes failed for lack of room.
void requireRoomLeft(const std::filesystem::path & folder);

// Whether the programs accept `path` as an output folder: elastix rejects a space, and
// transformix rejects the parameter files that name a folder with any character the
// parameter-file syntax forbids in a value. So: absolute, and nothing but letters,
// digits and "/._-".
bool isPlainAbsolutePath(const std::string & path);

// The folders a scratch folder may go into, in order of preference: the system's
// temporary folder ($TMPDIR, else /tmp), then /tmp and /var/tmp; only those whose path
// the programs accept.
std::vector<std::filesystem::path> scratchParentCandidates();

// A private (mode 0700) folder, made in the first of scratchParentCandidates() that
// allows it, and removed with everything in it when the object goes out of scope.
class ScratchFolder {
public:
  ScratchFolder();  // throws LayerFailure when no candidate allows one
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder & operator=(const ScratchFolder &) = delete;

  const std::filesystem::path & path() const { return path_; }

private:
  std::filesystem::path path_;
};

struct ProgramOutcome {
  int status = 0;       // the exit status; 1 when the program did not exit by itself
  std::string failure;  // how it ended, when that is not status 0: "exited with status 1"
  FailureKind kind = FailureKind::none;
};

// Runs `program` with `arguments` (argv[1...]) and waits for it. Its standard input is
// /dev/null; its standard output and error are ours when `capturedOutput` is empty, else
// they go into that file. It starts with no signal blocked and every signal at its
// default action, whatever the host has set, so that Ctrl-C and kill end it (kind
// interrupted); and it is killed when this process dies. Throws LayerFailure when the
// program cannot be started.
ProgramOutcome runProgram(const std::string & program, const std::vector<std::string> & arguments,
                          const std::filesystem::path & capturedOutput);

// The part of a program's log or output that says what went wrong: from the first line
// that reports an error (at most 30 lines), else its last 10 lines; blank lines dropped.
std::string relevantLines(const std::string & log);

// The whole of a file's content; empty when it cannot be read.
std::string readTextFile(const std::filesystem::path & file);

}  // namespace elastix_layer::detail
