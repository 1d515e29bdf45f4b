// Starting the programs: arguments reach them verbatim, and how they ended is reported.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// Starts real programs through runProgram and checks what reaches them and how their end is
// reported; smaller tests cover the scratch folder and the choice of output lines to show. The
// last test runs this same binary a second time as a host and kills it, with an environment
// variable telling the two roles apart. That test finds processes by their exact command line in
// /proc, so it needs Linux.
extern char ** environ;

namespace {

using namespace elastix_layer::detail;
namespace fs = std::filesystem;

TEST(RunProgram, PassesArgumentsVerbatimAndReportsHowItEnded) {
  const ScratchFolder scratch;
  const fs::path output = scratch.path() / "output.txt";
  const std::vector<std::string> awkward{"-out", "a b", "$HOME;`x`", "'\"", "\xC3\xA9"};
  // After the script, `sh -c` takes the next argument as $0, so "sh" fills that place and "$@"
  // begins with "-out". printf repeats its format for each argument, giving one line apiece; a
  // split "a b" would show as two lines.
  std::vector<std::string> arguments{"-c", "printf '%s\\n' \"$@\"", "sh"};
  arguments.insert(arguments.end(), awkward.begin(), awkward.end());
  EXPECT_EQ(runProgram("/bin/sh", arguments, output).status, 0);
  EXPECT_EQ(readTextFile(output), "-out\na b\n$HOME;`x`\n'\"\n\xC3\xA9\n");

  const ProgramOutcome exited = runProgram("/bin/sh", {"-c", "exit 3"}, output);
  EXPECT_EQ(exited.status, 3);
  EXPECT_EQ(exited.failure, "exited with status 3");

  // $$ is the shell's own pid, so the shell itself dies by the signal and has no exit status of
  // its own to report.
  const ProgramOutcome killed = runProgram("/bin/sh", {"-c", "kill -9 $$"}, output);
  EXPECT_NE(killed.status, 0);
  EXPECT_NE(killed.failure.find("signal 9"), std::string::npos);

  EXPECT_THROW(runProgram((scratch.path() / "no such program").string(), {}, output), LayerFailure);
}

TEST(RunProgram, ScratchFolderIsPlainAndGoesAway) {
  fs::path made;
  {
    const ScratchFolder scratch;
    made = scratch.path();
    EXPECT_TRUE(isPlainAbsolutePath(made.string()));
    // The temporary stream closes at the end of the statement, leaving a folder that is not empty
    // to be removed.
    std::ofstream(made / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(made));
  for (const char * rejected : {"relative", "/a b", "/a,b", "/a@b", "/a//b", "/\xC3\xA9", "/a;b"}) {
    EXPECT_FALSE(isPlainAbsolutePath(rejected)) << rejected;
  }
}

TEST(RelevantLines, StartAtTheFirstErrorElseTakeTheEnd) {
  EXPECT_EQ(relevantLines("progress\n\nERROR: it broke\n  because\nErrors occurred!\n"),
            "ERROR: it broke\n  because\nErrors occurred!\n");
  std::string quiet;
  for (int line = 1; line <= 12; ++line) {
    quiet += "line " + std::to_string(line) + "\n";
  }
  EXPECT_EQ(relevantLines(quiet).rfind("line 3\n", 0), 0U);
}

// The pid of a running (not zombie) process whose command line is exactly `arguments`
// (NUL-separated), or 0.
pid_t processRunning(const std::string & arguments) {
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream status(entry->path() / "stat");
    std::string pid, command, state;
    status >> pid >> command >> state;
    if (state != "Z" && readTextFile(entry->path() / "cmdline") == arguments) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// When the host process dies (killed, crashed), the program it started dies with it
// instead of running on as an orphan. The host here is this test binary again, started
// with a variable that makes this test run a program and wait for it.
TEST(RunProgram, TheProgramDiesWithTheProcessThatStartedIt) {
  const char * hostFor = std::getenv("ELASTIX_LAYER_TEST_HOST");
  // Only the spawned host gets here. _Exit ends it without running the rest of the test, which
  // would spawn another host.
  if (hostFor != nullptr) {
    runProgram("/bin/sleep", {hostFor}, {});
    std::_Exit(0);
  }
  const std::string duration = "86399." + std::to_string(getpid());  // unique to this test
  const std::string variable = "ELASTIX_LAYER_TEST_HOST=" + duration;
  // These pointers borrow from `variable` and `environ`, so both must stay unchanged until the
  // spawn.
  std::vector<char *> environment{const_cast<char *>(variable.c_str())};
  for (char ** entry = environ; *entry != nullptr; ++entry) {
    environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Must match this test's own name, or the host runs no program and the search below times out.
  const std::string filter = "--gtest_filter=RunProgram.TheProgramDiesWithTheProcessThatStartedIt";
  char * argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>(filter.c_str()), nullptr};
  pid_t host = 0;
  ASSERT_EQ(posix_spawn(&host, self.c_str(), nullptr, nullptr, argv, environment.data()), 0);

  // /proc ends every argument with a NUL, the last one included.
  const std::string sleeping = std::string("/bin/sleep") + '\0' + duration + '\0';
  pid_t program = 0;
  for (int attempt = 0; attempt < 1000 && program == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    program = processRunning(sleeping);
  }
  // Comes before the assertion, so that a failed search leaves no host behind. SIGKILL gives the
  // host no chance to stop its program itself.
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  ASSERT_NE(program, 0) << "the host's program was not seen running";
  bool ended = false;
  // The program's end may lag behind the host's, so allow about 5 seconds (500 waits of 10 ms).
  for (int attempt = 0; attempt < 500 && !ended; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = processRunning(sleeping) == 0;
  }
  if (!ended) {
    kill(program, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the program ran on after its host died";
}

}  // namespace
