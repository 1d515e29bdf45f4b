// The parameter-file parser against the syntax that the elastix programs enforce.
#include "itkParameterFileParser.h"
#include "parameter_text.hpp"
#include "scratch_folder_test.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using Map = itk::ParameterFileParser::ParameterMapType;
namespace fs = std::filesystem;

class ParameterFileParserTest : public test_support::ScratchFolderTest {
protected:
  // Each test gets a fresh fixture and so its own parser, but the reads within one test share it.
  // That lets a test see what a failed read does to the map of an earlier successful one.
  ParameterFileParserTest() : ScratchFolderTest("parser_test") {}

  std::string writeFile(const std::string & text, const std::string & name = "p.txt") {
    const fs::path file = folder_ / name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is handed out. Binary mode keeps "\r\n" and tabs exactly as given.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

  // Reads `file`; returns the exception's description, empty when reading succeeded.
  std::string read(const std::string & file) {
    parser_->SetParameterFileName(file.c_str());
    try {
      parser_->ReadParameterFile();
    } catch (const itk::ExceptionObject & error) {
      return error.GetDescription();
    }
    return {};
  }

  itk::ParameterFileParser::Pointer parser_ = itk::ParameterFileParser::New();
};

// Compares whole maps, so a surplus entry fails as well as a missing one. In "(A 0))" only the
// last bracket closes the entry, which leaves "0)" as the value; in the line with "ni" and "i" the
// quotes split the text even without a space between them, and the empty pieces are dropped.
TEST_F(ParameterFileParserTest, AcceptedLinesGiveTheirEntries) {
  struct Case {
    const char * text;
    Map expected;
  };
  const Case cases[] = {
      {"", {}},
      {"// only a comment\n\n   // indented\n\t\n", {}},
      {"(A 0) // after an entry\n(B \"x y\") //", {{"A", {"0"}}, {"B", {"x y"}}}},
      {"\t (A\t0 1)\r\n(B 2)\r\n(C 3)", {{"A", {"0", "1"}}, {"B", {"2"}}, {"C", {"3"}}}},
      {"(Name \"ni\ti\")", {{"Name", {"ni i"}}}},
      {"(Name \"ni\"\"i\" \"\" 7)", {{"Name", {"ni", "i", "7"}}}},
      {"(A 0))", {{"A", {"0)"}}}},
      {"(My-Name 1)", {{"My-Name", {"1"}}}},
      {"(name 1)\n(Name 2)", {{"name", {"1"}}, {"Name", {"2"}}}},
      // A space after "(" makes the name empty and every word a value.
      {"(  A   0  )", {{"", {"A", "0"}}}},
  };
  // One parser reads all cases in turn, so an entry left over from the case before would make the
  // comparison fail.
  for (const Case & c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(writeFile(c.text)), "");
    EXPECT_EQ(parser_->GetParameterMap(), c.expected);
  }
}

TEST_F(ParameterFileParserTest, RejectedLinesGiveTheProgramsHint) {
  const std::string brackets = "Line is not between brackets: \"(...)\".";
  const std::string noValue = "Line does not contain a parameter name and value.";
  const std::string oddQuotes = "This line has an odd number of quotes (\").";
  struct Case {
    const char * line;
    std::string hint;
  };
  // The URL line fails on its brackets because "//" cuts it down to `(URL "http:`, which no longer
  // ends with ")". "(A )" has a space but nothing after it, so it counts as having no value.
  const Case cases[] = {
      {"# c", brackets},
      {"/* c */", brackets},
      {"(A 0);", brackets},
      {"(A 0) x", brackets},
      {"(A 0", brackets},
      {"A 0)", brackets},
      {"(", brackets},
      {")", brackets},
      {"(URL \"http://x\")", brackets},
      {"(A)", noValue},
      {"(A )", noValue},
      {"()", noValue},
      {"(A \"mhd)", oddQuotes},
      {"(My\"Name 1)", oddQuotes},
      {"(My.Name 1)", "The parameter \"My.Name\" contains invalid characters (.,:;!@#$%^&-+|<>?)."},
      {"(My*Name 1)", "The parameter \"My*Name\" contains invalid characters (.,:;!@#$%^&-+|<>?)."},
      {"(A a,b)", "The parameter value \"a,b\" contains invalid characters (,;!@#$%&|<>?)."},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.line);
    // The good lines on both sides show where reading stops: "Before" is kept, and "After" must
    // not appear in the map.
    const std::string description = read(writeFile(std::string("(Before 1)\n") + c.line + "\n(After 2)\n"));
    // Searched for rather than compared, so the description may hold more text around the parser's
    // message.
    EXPECT_NE(description.find("ERROR: the following line in your parameter file is invalid: \n\"" +
                               std::string(c.line) + "\"\n" + c.hint + "\nPlease correct you parameter file!"),
              std::string::npos)
        << description;
    EXPECT_EQ(parser_->GetParameterMap(), (Map{{"Before", {"1"}}}));
  }
}

TEST_F(ParameterFileParserTest, FaultyLineKeepsTheEntriesBeforeIt) {
  EXPECT_NE(read(writeFile("(A 1)\n(B 2)\n(C 3)\n(D 4)\n(E 5\n(F 6)\n")), "");
  EXPECT_EQ(parser_->GetParameterMap(), (Map{{"A", {"1"}}, {"B", {"2"}}, {"C", {"3"}}, {"D", {"4"}}}));

  // The repeated entry has the same value as the first and is refused all the same; the first "A"
  // stays in the map and "C" is not reached.
  const std::string duplicate = read(writeFile("(A 1)\n(B 2)\n(A 1)\n(C 3)\n"));
  EXPECT_NE(duplicate.find("The parameter \"A\" is specified more than once."), std::string::npos);
  EXPECT_EQ(parser_->GetParameterMap(), (Map{{"A", {"1"}}, {"B", {"2"}}}));
}

TEST_F(ParameterFileParserTest, RejectedFileNamesLeaveAnEmptyMap) {
  const std::string valid = writeFile("(A 1)\n");
  fs::create_directory(folder_ / "folder.txt");
  struct Case {
    std::string name;
    std::string message;
  };
  // The last two files exist and hold valid text, so only their names can be the reason for the
  // refusal; "upper.TXT" pins down that the extension is matched with its case.
  const Case cases[] = {
      {"", "ERROR: FileName has not been set."},
      {(folder_ / "missing.txt").string(), " does not exist."},
      {(folder_ / "folder.txt").string(), " is a directory."},
      {writeFile("(A 1)\n", "upper.TXT"), " should be a text file (*.txt)."},
      {writeFile("(A 1)\n", "none"), " should be a text file (*.txt)."},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the map first; otherwise the check for an empty map below would pass even if a failed
    // read left old entries in place.
    ASSERT_EQ(read(valid), "");
    EXPECT_NE(read(c.name).find(c.message), std::string::npos);
    EXPECT_TRUE(parser_->GetParameterMap().empty());
  }
}

// Only a regular file of a sane size is read; a link to one is fine. A FIFO would block
// for ever and /dev/zero would fill the memory.
TEST_F(ParameterFileParserTest, OnlyRegularFilesOfASaneSizeAreRead) {
  const std::string valid = writeFile("(A 1)\n");
  // The link's own name ends in ".txt" too, so it passes the check on the name and the file behind
  // it decides.
  fs::create_symlink(valid, folder_ / "link.txt");
  ASSERT_EQ(read((folder_ / "link.txt").string()), "");
  EXPECT_EQ(parser_->GetParameterMap(), (Map{{"A", {"1"}}}));

  ASSERT_EQ(mkfifo((folder_ / "fifo.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder_ / "zero.txt");
  std::ofstream(folder_ / "huge.txt").close();
  // 64 << 20 is 67108864, so the file is one byte larger than 64 MiB.
  fs::resize_file(folder_ / "huge.txt", (64 << 20) + 1);  // sparse: takes no room
  const std::pair<const char *, const char *> cases[] = {{"fifo.txt", "is a FIFO (named pipe), not a regular file."},
                                                         {"zero.txt", "is a character device, not a regular file."},
                                                         {"huge.txt", "is too large for a parameter file"}};
  for (const auto & [name, message] : cases) {
    SCOPED_TRACE(name);
    // As above, a successful read comes first so that the empty map afterwards is the work of the
    // refused one.
    ASSERT_EQ(read(valid), "");
    EXPECT_NE(read((folder_ / name).string()).find(message), std::string::npos);
    EXPECT_TRUE(parser_->GetParameterMap().empty());
  }
}

// A file this process may not read is said to be so, not to be missing. Root may read
// anything: then the check runs in a child process as the user nobody.
TEST_F(ParameterFileParserTest, UnreadableFileIsReportedAsPermissionDenied) {
  const std::string locked = writeFile("(A 1)\n", "locked.txt");
  fs::permissions(locked, fs::perms::none);
  // Opens the folder to everyone, so that the user nobody can reach the file and only the file's
  // own permissions stand in the way.
  fs::permissions(folder_, fs::perms::all);
  const auto saysPermissionDenied = [&] {
    return read(locked).find("cannot be read: permission denied.") != std::string::npos;
  };
  if (getuid() != 0) {
    EXPECT_TRUE(saysPermissionDenied());
    return;
  }
  // Giving up root cannot be undone within a process, so a child does it and the parent keeps the
  // rights it has.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const uid_t nobody = 65534;
    // The group goes first, because after setuid the process may no longer change it. Status 0
    // means the message was right, 1 that it was not, 2 that the switch of user failed. _exit
    // keeps the child from running the exit handlers and the rest of the tests.
    _exit(setgid(nobody) == 0 && setuid(nobody) == 0 ? (saysPermissionDenied() ? 0 : 1) : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "cannot become the user nobody";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the message does not say permission denied";
}

TEST(ParameterMapRendering, WritesOnlyWhatReadsBackTheSame) {
  // "Empty" is written as `(Empty "")` and comes back without values. The empty name is written as
  // `( "x")`, where the leading space makes the name empty again.
  const Map writable{{"A", {"ni i", "0.5"}}, {"Empty", {}}, {"", {"x"}}};
  Map readBack;
  elastix_layer::detail::parseParameterText(elastix_layer::detail::renderParameterMapExactly(writable), readBack);
  EXPECT_EQ(readBack, writable);

  // Most of these are refused when the text is parsed again, such as the line break, which leaves
  // `(A "1` without its bracket. The tab and the name "A B" parse without error but come back
  // different, as "a b" and as "A" with the values "B" and "1", so only the comparison of the maps
  // catches them.
  const Map unwritable[] = {{{"A", {"a\"b"}}}, {{"A", {"a//b"}}}, {{"A", {"a\tb"}}}, {{"A", {"a,b"}}},
                            {{"A B", {"1"}}},  {{"A.B", {"1"}}},  {{"A", {"1\n(B 2)"}}}};
  for (const Map & map : unwritable) {
    EXPECT_THROW(elastix_layer::detail::renderParameterMapExactly(map), elastix_layer::detail::ParameterTextError)
        << elastix_layer::detail::renderParameterMap(map);
  }
}

}  // namespace
