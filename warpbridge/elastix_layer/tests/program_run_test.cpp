// Starting the programs: arguments reach them verbatim, and how they ended is reported.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace elastix_layer::detail;
namespace fs = std::filesystem;

TEST(RunProgram, PassesArgumentsVerbatimAndReportsHowItEnded) {
  const ScratchFolder scratch;
  const fs::path output = scratch.path() / "output.txt";
  // A shell in between would expand or split most of these; the leading "-out" looks like an
  // option, and the last is a two-byte UTF-8 character.
  const std::vector<std::string> awkward{"-out", "a b", "$HOME;`x`", "'\"", "\xC3\xA9"};
  // `sh -c` takes the word after the script as $0, so "sh" fills that place and "$@" starts at the
  // first awkward argument; printf repeats its format, one line for each.
  std::vector<std::string> arguments{"-c", "printf '%s\\n' \"$@\"", "sh"};
  arguments.insert(arguments.end(), awkward.begin(), awkward.end());
  EXPECT_EQ(runProgram("/bin/sh", arguments, output).status, 0);
  EXPECT_EQ(readTextFile(output), "-out\na b\n$HOME;`x`\n'\"\n\xC3\xA9\n");

  const ProgramOutcome exited = runProgram("/bin/sh", {"-c", "exit 3"}, output);
  EXPECT_EQ(exited.status, 3);
  EXPECT_EQ(exited.failure, "exited with status 3");

  // `$$` is the shell's own pid, so the shell ends by a signal and has no exit status of its own.
  const ProgramOutcome killed = runProgram("/bin/sh", {"-c", "kill -9 $$"}, output);
  EXPECT_NE(killed.status, 0);
  EXPECT_NE(killed.failure.find("signal 9"), std::string::npos);

  EXPECT_THROW(runProgram((scratch.path() / "no such program").string(), {}, output), LayerFailure);
}

TEST(RunProgram, ScratchFolderIsPlainAndGoesAway) {
  fs::path made;
  {
    // The file put inside shows that the destructor removes a folder that is not empty.
    const ScratchFolder scratch;
    made = scratch.path();
    EXPECT_TRUE(isPlainAbsolutePath(made.string()));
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

}  // namespace
