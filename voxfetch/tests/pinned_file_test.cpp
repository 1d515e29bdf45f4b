#include "memory_limit.hpp"
#include "pinned_file.hpp"
#include "plain_itk.hpp"
#include "scratch_folder_test.hpp"
#include "volume_reader.hpp"

#include <itkImage.h>
#include <itkImageFileWriter.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class PinnedFileTest : public test_support::ScratchFolderTest {
protected:
  PinnedFileTest() : ScratchFolderTest("pinned_file_test") {}
  void SetUp() override {
    plainitk::registerFormats();  // the fixtures are written through them
    ScratchFolderTest::SetUp();
  }

  // A cube of `edge`³ voxels that all hold `value`.
  static void writeCube(const std::string & file, unsigned edge, short value) {
    using Image = itk::Image<short, 3>;
    auto image = Image::New();
    image->SetRegions(Image::RegionType(Image::SizeType{{edge, edge, edge}}));
    image->Allocate();
    image->FillBuffer(value);
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetFileName(file);
    writer->SetInput(image);
    writer->Update();
  }

  // The voxels read through the name, or through a pinned file's path.
  static std::vector<std::int32_t> readVoxels(const char * file) {
    float spacing[3], origin[3];
    double direction[9];
    std::uint32_t size[3];
    voxfetch::readVolumeGeometry(file, spacing, origin, direction, size);
    std::vector<std::int32_t> voxels(std::size_t(size[0]) * size[1] * size[2]);
    voxfetch::readVolumeVoxels(file, size, voxels.data());
    return voxels;
  }

  static std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  }
};

TEST_F(PinnedFileTest, AFileRenamedOverTheNameAfterPinningIsNotSeen) {
  for (const char * name : {"t.nii", "t.nii.gz", "t.mha", "t.nrrd", "t.vtk"}) {
    SCOPED_TRACE(name);
    writeCube(path(name), 2, 7);
    const voxfetch::PinnedVolumeFile pinned(path(name));
    writeCube(path(std::string("next-") + name), 3, 9);
    fs::rename(path(std::string("next-") + name), path(name));
    EXPECT_EQ(readVoxels(pinned.path()), std::vector<std::int32_t>(8, 7));
    EXPECT_FALSE(pinned.changed());  // the file read is whole and unwritten
  }
}

TEST_F(PinnedFileTest, DataFilesBesideAHeaderArePinnedToo) {
  // The data file alone is replaced (a writer between its two renames): the pinned pair is
  // read, and the call learns that the names no longer lead to it.
  fs::create_directory(path("next"));
  const std::map<std::string, std::string> dataOf = {
    {"t.mhd", "t.raw"}, {"t.nhdr", "t.raw"}, {"t.hdr", "t.img"}, {"u.hdr.gz", "u.img.gz"}};
  for (const auto & [header, data] : dataOf) {
    SCOPED_TRACE(header);
    writeCube(path(header), 2, 7);
    const voxfetch::PinnedVolumeFile pinned(path(header));
    writeCube(path("next/" + header), 2, 9);
    fs::rename(path("next/" + data), path(data));
    EXPECT_EQ(readVoxels(pinned.path()), std::vector<std::int32_t>(8, 7));
    EXPECT_TRUE(pinned.changed());
  }
}

// A header may name its data file by a relative name that leads out of its folder; the
// readers take it from the header's folder, as plain ITK does.
TEST_F(PinnedFileTest, ADataFileInAnotherFolderReadsAsPlainItkReadsIt) {
  fs::create_directories(path("raw"));
  fs::create_directories(path("headers"));
  std::ofstream(path("raw/apart.raw"), std::ios::binary) << std::string("\1\0\2\0\3\0\4\0\5\0\6\0\7\0\10\0", 16);
  const std::map<std::string, std::string> headers = {
    {"headers/apart.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nBinaryData = True\n"
                          "ElementType = MET_SHORT\nElementDataFile = ../raw/apart.raw\n"},
    {"headers/apart.nhdr", "NRRD0004\ntype: short\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n"
                           "endian: little\ndata file: ../raw/apart.raw\n"}};
  for (const auto & [header, text] : headers) {
    SCOPED_TRACE(header);
    std::ofstream(path(header), std::ios::binary) << text;
    const voxfetch::PinnedVolumeFile pinned(path(header));
    EXPECT_EQ(readVoxels(pinned.path()), plainitk::read(path(header)).voxels);
    EXPECT_FALSE(pinned.changed());
  }
}

// NRRD allows header lines of any length; one longer than the look for the data file
// reads does not hide the data file from the readers.
TEST_F(PinnedFileTest, ANrrdHeaderWithALongLineFindsItsDataFile) {
  std::ofstream(path("long.raw"), std::ios::binary) << std::string("\1\0\2\0\3\0\4\0\5\0\6\0\7\0\10\0", 16);
  std::ofstream(path("long.nhdr"), std::ios::binary)
    << "NRRD0004\n# " << std::string(5000, 'x') << "\ntype: short\ndimension: 3\nsizes: 2 2 2\n"
    << "encoding: raw\nendian: little\ndata file: long.raw\n";
  const voxfetch::PinnedVolumeFile pinned(path("long.nhdr"));
  EXPECT_EQ(readVoxels(pinned.path()), plainitk::read(path("long.nhdr")).voxels);
  EXPECT_FALSE(pinned.changed());
}

TEST_F(PinnedFileTest, AHeaderRewrittenInPlaceAfterPinningIsNotSeenByTheRead) {
  // ITK reads a header several times in one read; had it read the new one, its voxels
  // would have gone into a buffer sized by the old.
  for (const std::string & header : {"t.mhd", "t.nhdr"}) {
    SCOPED_TRACE(header);
    writeCube(path(header), 2, 7);
    std::ifstream in(path(header), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find("2 2 2");
    ASSERT_NE(at, std::string::npos);
    const voxfetch::PinnedVolumeFile pinned(path(header));
    std::ofstream(path(header), std::ios::binary | std::ios::trunc) << text.replace(at, 5, "9 9 9");
    EXPECT_EQ(readVoxels(pinned.path()), std::vector<std::int32_t>(8, 7));
    EXPECT_TRUE(pinned.changed());
  }
}

TEST_F(PinnedFileTest, AFileWrittenInPlaceAfterPinningIsChanged) {
  writeCube(path("t.nii"), 2, 7);
  const voxfetch::PinnedVolumeFile pinned(path("t.nii"));
  EXPECT_FALSE(pinned.changed());
  std::ofstream(path("t.nii"), std::ios::binary | std::ios::trunc) << "rewritten";
  EXPECT_TRUE(pinned.changed());
}

TEST_F(PinnedFileTest, OnlyRegularFilesArePinnedAndNothingElseIsOpened) {
  ASSERT_EQ(mkfifo(path("fifo.nii").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero.mha"));
  fs::create_directory(path("folder.nrrd"));
  fs::create_symlink(path("missing.vtk"), path("dangling.vtk"));
  const struct {
    std::string name;
    std::string cause;
  } cases[] = {
    {"fifo.nii", "The file is a FIFO (named pipe), not a regular file"},
    {"zero.mha", "The file is a device, not a regular file"},
    {"folder.nrrd", "The file is a folder, not a file"},
    {"missing.nii", "The file does not exist"},
    {"dangling.vtk", "The file does not exist"},
    {"", "The file name is empty"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = openDescriptors();
    try {
      voxfetch::PinnedVolumeFile pinned(c.name.empty() ? c.name : path(c.name));
      ADD_FAILURE() << "pinned";
    } catch (const voxfetch::FileAccessError & e) {
      EXPECT_EQ(std::string(e.GetDescription()).rfind(c.cause, 0), 0u) << e.GetDescription();
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(PinnedFileTest, ADataFileThatIsNotRegularIsRefused) {
  writeCube(path("t.mhd"), 2, 7);
  fs::remove(path("t.raw"));
  ASSERT_EQ(mkfifo(path("t.raw").c_str(), 0600), 0);
  try {
    voxfetch::PinnedVolumeFile pinned(path("t.mhd"));
    ADD_FAILURE() << "pinned";
  } catch (const voxfetch::FileAccessError & e) {
    EXPECT_EQ(std::string(e.GetDescription()), "Its data file 't.raw' is a FIFO (named pipe), not a regular file; only regular files are read.");
  }
}

TEST_F(PinnedFileTest, ThePrivateNamesGoAwayAndNeverReachAMessage) {
  writeCube(path("t.nii.gz"), 2, 7);
  writeCube(path("t.nii"), 2, 9);  // ITK's NIfTI code would read this in place of the .nii.gz beside it
  const std::size_t before = openDescriptors();
  std::string link;
  {
    const voxfetch::PinnedVolumeFile pinned(path("t.nii.gz"));
    link = pinned.path();
    EXPECT_NE(link, path("t.nii.gz"));
    EXPECT_EQ(fs::path(link).filename(), "t.nii.gz");  // the format is chosen by the same extension
    EXPECT_EQ(readVoxels(pinned.path()), std::vector<std::int32_t>(8, 7));
    EXPECT_EQ(pinned.inCallerTerms("Could not read " + link + ": no."), "Could not read " + path("t.nii.gz") + ": no.");
  }
  EXPECT_FALSE(fs::exists(fs::path(link).parent_path()));
  EXPECT_EQ(openDescriptors(), before);
}

// Runs `check` in a child process (where limits can be set without touching this one);
// its result is the child's exit status.
int inChildProcess(int (*check)()) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(check());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::uint64_t statusBytes(const char * field) {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == field) {
      std::uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// The room under a limit set 64 MiB above what the process uses now.
template <int Resource>
int roomUnderLimit() {
  constexpr std::uint64_t margin = 64u << 20;
  const std::uint64_t used = statusBytes(Resource == RLIMIT_AS ? "VmSize:" : "VmData:");
  const rlimit limit{used + margin, used + margin};
  if (setrlimit(Resource, &limit) != 0) return 1;
  const voxfetch::MemoryRoom room = voxfetch::memoryRoomLeft();
  if (room.bytes > margin) return 2;
  const char * name = Resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA";
  return room.limitedBy.find(name) == std::string::npos ? 3 : 0;
}

TEST(MemoryRoom, CountsTheProcessLimitsLessWhatItUses) {
  EXPECT_EQ(inChildProcess(roomUnderLimit<RLIMIT_AS>), 0);
  EXPECT_EQ(inChildProcess(roomUnderLimit<RLIMIT_DATA>), 0);
}

}  // namespace
