/*
 * Runs an external program to its end and turns its way of ending into a status, a text and a
 * failure kind. The program is started through the launcher next to this code, which replaces
 * itself with the program, so the child waited for here is the program itself. A scratch folder
 * gives the run a place for its files; its path is restricted to characters that survive being
 * written into a parameter file. The remaining functions serve the error message: they detect a
 * full file system, name the folder the user knows, and pick the telling lines from a log.
 */
#include "program_run.hpp"

#include "private_folder.hpp"


#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

extern char ** environ;

namespace elastix_layer::detail {
namespace {

// Owns a posix_spawn_file_actions_t for the lifetime of one spawn.
class SpawnFileActions {
public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions &) = delete;
  SpawnFileActions & operator=(const SpawnFileActions &) = delete;
  posix_spawn_file_actions_t * get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
};

// Owns a posix_spawnattr_t asking for an empty signal mask and the default action of
// every signal: the host (Octave, MATLAB) blocks or ignores signals in its own threads,
// and a child would inherit that, deaf to Ctrl-C and kill.
class DefaultSignalsAttributes {
public:
  DefaultSignalsAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // The two sets stored above count only with these flags; without them the child would inherit
    // the mask and the ignored signals of the calling thread.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignalsAttributes() { posix_spawnattr_destroy(&attributes_); }
  DefaultSignalsAttributes(const DefaultSignalsAttributes &) = delete;
  DefaultSignalsAttributes & operator=(const DefaultSignalsAttributes &) = delete;
  const posix_spawnattr_t * get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

// The launcher beside the module (or program) that holds this code, else where it was built.
std::string launcherPath() {
  Dl_info self{};
  // Looking up this function's own address gives the file it was loaded from, whether that is a
  // shared module or an executable.
  if (dladdr(reinterpret_cast<void *>(&launcherPath), &self) != 0 && self.dli_fname != nullptr) {
    const auto beside = std::filesystem::path(self.dli_fname).parent_path() / "elastix_layer_launcher";
    if (access(beside.c_str(), X_OK) == 0) {
      return beside.string();
    }
  }
  return ELASTIX_LAYER_LAUNCHER;
}

// How a program that did not succeed ended, as far as the caller treats it apart.
FailureKind kindOfEnding(int waitStatus) {
  if (!WIFSIGNALED(waitStatus)) {
    return FailureKind::failed;
  }
  switch (WTERMSIG(waitStatus)) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
      return FailureKind::interrupted;
    // Raised when a write goes past the file-size limit; for the user that is the same trouble as
    // a full folder, so both share one kind.
    case SIGXFSZ:
      return FailureKind::temporaryFolderFull;
    default:
      return FailureKind::failed;
  }
}

// The start of every scratch folder's name.
constexpr const char * scratchFolderPrefix = "elastix_layer.";

std::string endingOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) {
    return "was stopped by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" + strsignal(WTERMSIG(waitStatus)) +
           ")";
  }
  return "ended in an unknown way";
}

// Case matters: "ERROR: x" and "itk::Error" match, while a line with only "error" does not.
bool reportsError(const std::string & line) {
  return line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos;
}

}  // namespace

bool isPlainAbsolutePath(const std::string & path) {
  // Explicit ranges keep the answer independent of the locale, which isalnum would not. "/tmp/a b"
  // fails on the space, and "/tmp//a" fails below because "//" starts a comment in a parameter
  // file.
  const auto isPlain = [](char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') ||
           std::string_view("/._-").find(c) != std::string_view::npos;
  };
  return !path.empty() && path.front() == '/' && std::all_of(path.begin(), path.end(), isPlain) &&
         path.find("//") == std::string::npos;
}

std::vector<std::filesystem::path> scratchParentCandidates() {
  std::vector<std::filesystem::path> candidates;
  std::error_code noSystemFolder;
  const auto systemFolder = std::filesystem::temp_directory_path(noSystemFolder);
  if (!noSystemFolder) {
    // A relative TMPDIR is resolved against the current folder and "/var/../tmp" becomes "/tmp".
    // Should absolute() fail, the path is empty and the filter below drops it.
    candidates.push_back(std::filesystem::absolute(systemFolder, noSystemFolder).lexically_normal());
  }
  candidates.insert(candidates.end(), {"/tmp", "/var/tmp"});
  std::vector<std::filesystem::path> accepted;
  for (auto candidate : candidates) {
    // The root folder "/" also lacks a file name, but it has no relative part and so stays as it
    // is.
    if (candidate.has_relative_path() && !candidate.has_filename()) {
      candidate = candidate.parent_path();  // "/tmp/" -> "/tmp"
    }
    // Duplicates are dropped while the order is kept: with "/tmp" as system folder the result is
    // "/tmp", "/var/tmp".
    if (isPlainAbsolutePath(candidate.string()) &&
        std::find(accepted.begin(), accepted.end(), candidate) == accepted.end()) {
      accepted.push_back(candidate);
    }
  }
  return accepted;
}

ScratchFolder::ScratchFolder() {
  for (const auto & parent : scratchParentCandidates()) {
    path_ = folders::makePrivateFolder(parent, scratchFolderPrefix);
    // An empty path means that this parent did not work out, so the next one gets its turn.
    if (!path_.empty()) {
      return;
    }
  }
  throw LayerFailure(
      "no private temporary folder could be made: the temporary folder, /tmp and /var/tmp are not writable or "
      "their paths hold characters that elastix does not accept");
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;  // nothing sensible to do about a folder that will not go
  std::filesystem::remove_all(path_, ignored);
}

ProgramOutcome runProgram(const std::string & program, const std::vector<std::string> & arguments,
                          const std::filesystem::path & capturedOutput) {
  // The launcher makes the program die with this process (see program_launcher.cpp).
  const std::string launcher = launcherPath();
  // The launcher compares this number with its own parent's and gives up when they differ, so it
  // must be the process that calls posix_spawn.
  const std::string parent = std::to_string(getpid());
  // Holds borrowed pointers in the order launcher, parent PID, program, arguments, null. The
  // strings behind them must stay alive and unchanged until posix_spawn returns.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(launcher.c_str()));
  argv.push_back(const_cast<char *>(parent.c_str()));
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string & argument : arguments) {
    argv.push_back(const_cast<char *>(argument.c_str()));
  }
  argv.push_back(nullptr);

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!capturedOutput.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, capturedOutput.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of standard output. Sharing that one open file gives both streams a
    // common offset; opening the file twice would let them overwrite each other.
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  }
  // Checked here because posix_spawn only starts the launcher: a missing program would otherwise
  // show up merely as the launcher's exit status 127.
  if (access(program.c_str(), X_OK) != 0) {
    throw LayerFailure("cannot start " + program + ": " + std::strerror(errno));
  }
  const DefaultSignalsAttributes attributes;
  pid_t child = 0;
  const int spawnError = posix_spawn(&child, launcher.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawnError != 0) {
    throw LayerFailure("cannot start " + program + " through " + launcher + ": " + std::strerror(spawnError));
  }
  int waitStatus = 0;
  // A signal handled in the host can interrupt the wait while the program still runs; waiting
  // again also keeps it from being left unreaped.
  while (waitpid(child, &waitStatus, 0) == -1) {
    if (errno != EINTR) {
      throw LayerFailure("lost track of " + program + ": " + std::strerror(errno));
    }
  }
  ProgramOutcome outcome;
  // A program ended by SIGINT has no exit status and gets 1; its failure text then names signal 2
  // and its kind is interrupted.
  outcome.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1;
  if (!WIFEXITED(waitStatus) || outcome.status != 0) {
    outcome.failure = endingOf(waitStatus);
    outcome.kind = kindOfEnding(waitStatus);
  }
  return outcome;
}

LayerFailure temporaryFolderFull(const std::string & what, const std::filesystem::path & folder) {
  // Named as the user knows it: the folder that holds the scratch folder, which is gone
  // by the time the message is read.
  std::filesystem::path temporary = folder;
  // From "/tmp/elastix_layer.x/out" the walk goes up one step, matches the prefix and yields
  // "/tmp". Without a match, `folder` itself is named.
  for (auto up = folder; up.has_relative_path(); up = up.parent_path()) {
    if (up.filename().string().rfind(scratchFolderPrefix, 0) == 0) {
      temporary = up.parent_path();
      break;
    }
  }
  return LayerFailure(what + ": the temporary folder " + temporary.string() +
                          " is full (or a file-size limit was reached); free some room there or point TMPDIR "
                          "at a folder with more",
                      FailureKind::temporaryFolderFull);
}

void requireRoomLeft(const std::filesystem::path & folder) {
  // When statvfs fails, the check passes silently, since nothing is known about the room then.
  struct statvfs room {};
  // The programs run as this user: root may also use the blocks kept for root.
  // A file system that reports no blocks at all (some FUSE ones) tells nothing.
  if (statvfs(folder.c_str(), &room) == 0 && room.f_blocks > 0 &&
      (getuid() == 0 ? room.f_bfree : room.f_bavail) == 0) {
    throw temporaryFolderFull("no room was left while the programs wrote their files", folder);
  }
}

std::string relevantLines(const std::string & log) {
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      lines.push_back(line);
    }
  }
  constexpr std::ptrdiff_t errorLines = 30;
  constexpr std::ptrdiff_t lastLines = 10;
  auto first = std::find_if(lines.begin(), lines.end(), reportsError);
  auto last = lines.end();
  if (first == lines.end()) {
    // With 25 lines this starts at index 15; with 4 lines the minimum keeps it at the first one.
    first = lines.end() - std::min<std::ptrdiff_t>(lastLines, lines.size());
  } else {
    // Limited to what is left: an error at index 80 of 100 lines gives 20 lines, not 30.
    last = first + std::min(errorLines, lines.end() - first);
  }
  std::string relevant;
  for (auto line = first; line != last; ++line) {
    relevant += *line + "\n";
  }
  return relevant;
}

std::string readTextFile(const std::filesystem::path & file) {
  std::ifstream stream(file, std::ios::binary);
  // A stream that failed to open equals the end iterator at once, which gives the empty string.
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace elastix_layer::detail
