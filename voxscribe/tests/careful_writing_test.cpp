// Every file voxscribe writes reads back with plain ITK, a write that the disk cannot hold
// fails and keeps the earlier files whole, and a write over an existing name keeps what
// that name is (a link, hard links, an owner, a folder that takes no new file).
#include "volume_writer.hpp"

#include "plain_itk.hpp"
#include "scratch_folder_test.hpp"

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <nifti1_io.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using FloatImage = itk::Image<float, 3>;

std::string readFile(const fs::path & file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path & file, const std::string & text) { std::ofstream(file, std::ios::binary) << text; }

// Every file below a folder, with its bytes.
std::map<std::string, std::string> folderContent(const fs::path & folder) {
  std::map<std::string, std::string> content;
  for (const auto & entry : fs::recursive_directory_iterator(folder)) {
    content[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? readFile(entry.path()) : "";
  }
  return content;
}

// A small volume of negatives and fractions with an oblique geometry.
struct TestVolume {
  std::size_t dims[3];
  std::vector<float> voxels;
  float spacing[3] = {0.7f, 1.3f, 2.5f};
  float origin[3] = {-12.5f, 3.25f, 40.0f};
  itk::Matrix<double, 3, 3> direction;

  TestVolume(std::size_t x, std::size_t y, std::size_t z, bool noise = false) : dims{x, y, z}, voxels(x * y * z) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
    for (std::size_t k = 0; k < voxels.size(); ++k) {
      voxels[k] = noise ? uniform(random) : static_cast<float>(k) * 0.25f - 20.5f;
    }
    const double a = 0.4;
    direction.SetIdentity();
    direction[0][0] = std::cos(a);
    direction[0][1] = -std::sin(a);
    direction[1][0] = std::sin(a);
    direction[1][1] = std::cos(a);
  }
  void write(const fs::path & file) const {
    voxscribe::writeVolume(voxels.data(), dims, spacing, origin, direction, file.c_str());
  }
};

class CarefulWritingTest : public test_support::ScratchFolderTest {
protected:
  CarefulWritingTest() : ScratchFolderTest("careful_writing_test") {}
  void SetUp() override {
    plainitk::registerFormats();  // files are read back by plain ITK
    ScratchFolderTest::SetUp();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
};

FloatImage::Pointer readWithItk(const fs::path & file) {
  const auto reader = itk::ImageFileReader<FloatImage>::New();
  reader->SetFileName(file.string());
  reader->Update();
  return reader->GetOutput();
}

// What a format keeps of the geometry.
enum class Kept { all, noDirection, noZSpacingOriginDirection };

struct WrittenFormat {
  const char * extension;
  Kept kept;
};

// Every extension that one of the writer's IOs takes and that can hold float voxels, in
// the case the IO reads back (ITK's NIfTI, GIPL and MetaImage IOs take lower case only).
const WrittenFormat kWrittenFormats[] = {
  {".nii", Kept::all},     {".nii.gz", Kept::all},   {".hdr", Kept::all},     {".img", Kept::all},
  {".img.gz", Kept::all},  {".hdr.gz", Kept::all},   {".nrrd", Kept::all},    {".NRRD", Kept::all},
  {".nhdr", Kept::all},    {".NHDR", Kept::all},     {".gipl", Kept::noDirection},
  {".gipl.gz", Kept::noDirection},                   {".hdf", Kept::all},     {".HDF", Kept::all},
  {".h4", Kept::all},      {".H4", Kept::all},       {".hdf4", Kept::all},    {".HDF4", Kept::all},
  {".h5", Kept::all},      {".H5", Kept::all},       {".hdf5", Kept::all},    {".HDF5", Kept::all},
  {".he4", Kept::all},     {".HE4", Kept::all},      {".he5", Kept::all},     {".HE5", Kept::all},
  {".hd5", Kept::all},     {".HD5", Kept::all},      {".tif", Kept::noZSpacingOriginDirection},
  {".TIF", Kept::noZSpacingOriginDirection},         {".tiff", Kept::noZSpacingOriginDirection},
  {".TIFF", Kept::noZSpacingOriginDirection},        {".vtk", Kept::noDirection},
  {".VTK", Kept::noDirection},                       {".spr", Kept::noDirection},
  {".mha", Kept::all},     {".mhd", Kept::all},      {".mrc", Kept::noDirection},
  {".MRC", Kept::noDirection},                       {".rec", Kept::noDirection},
  {".REC", Kept::noDirection},
};

// Names the writer's IOs take but cannot write float voxels under, or that no IO takes,
// or that ITK's readers cannot open again: each fails and leaves nothing.
const char * const kRefusedExtensions[] = {
  ".NII", ".NII.GZ", ".HDR", ".IMG", ".IMG.GZ", ".HDR.GZ", ".NIA", ".GIPL", ".GIPL.GZ", ".MHA", ".MHD",
  ".SPR",  ".dcm",    ".DCM", ".dicom", ".DICOM", ".lsm", ".LSM", ".pic", ".PIC", ".png", ".PNG", ".jpg",
  ".JPG",  ".jpeg",   ".JPEG", ".bmp", ".BMP",
};

void expectSameVolume(const FloatImage & image, const TestVolume & volume, Kept kept) {
  const auto size = image.GetLargestPossibleRegion().GetSize();
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_EQ(size[i], volume.dims[i]);
  }
  EXPECT_EQ(std::memcmp(image.GetBufferPointer(), volume.voxels.data(), volume.voxels.size() * sizeof(float)), 0);
  for (unsigned i = 0; i < 3; ++i) {
    if (kept == Kept::noZSpacingOriginDirection) {
      EXPECT_FLOAT_EQ(image.GetSpacing()[i], i < 2 ? volume.spacing[i] : 1.0f) << "spacing " << i;
      continue;
    }
    EXPECT_FLOAT_EQ(image.GetSpacing()[i], volume.spacing[i]) << "spacing " << i;
    EXPECT_FLOAT_EQ(image.GetOrigin()[i], volume.origin[i]) << "origin " << i;
    for (unsigned j = 0; j < 3; ++j) {
      EXPECT_NEAR(image.GetDirection()[i][j], kept == Kept::all ? volume.direction[i][j] : (i == j ? 1 : 0), 1e-6);
    }
  }
}

TEST_F(CarefulWritingTest, EveryExtensionWrittenReadsBackWithPlainItkFromAnyFolder) {
  const TestVolume volume(5, 4, 3);
  fs::create_directory(folder_ / "data");
  for (const WrittenFormat & format : kWrittenFormats) {
    SCOPED_TRACE(format.extension);
    const fs::path file = folder_ / "data" / (std::string("volume") + format.extension);
    ASSERT_NO_THROW(volume.write(file));
    expectSameVolume(*readWithItk(file), volume, format.kept);
  }
  // Headers that name their data file name it beside themselves, so the pair also reads
  // through a relative name from another folder.
  const fs::path before = fs::current_path();
  fs::current_path(folder_);
  for (const WrittenFormat & pair : {WrittenFormat{".nhdr", Kept::all}, WrittenFormat{".mhd", Kept::all},
                                     WrittenFormat{".spr", Kept::noDirection}, WrittenFormat{".hdr", Kept::all}}) {
    SCOPED_TRACE(pair.extension);
    expectSameVolume(*readWithItk(fs::path("data") / (std::string("volume") + pair.extension)), volume, pair.kept);
  }
  fs::current_path(before);
  EXPECT_NE(readFile(folder_ / "data" / "volume.spr").find("stimFileName: volume.sdt\n"), std::string::npos);
  // Only the files of the formats: no private folder or other file is left behind.
  for (const auto & entry : fs::directory_iterator(folder_ / "data")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".voxscribe", 0), std::string::npos) << entry.path();
  }
}

TEST_F(CarefulWritingTest, NiftiAsciiRecordsItsOwnFinalName) {
  const TestVolume volume(5, 4, 3);
  const fs::path file = folder_ / "volume.nia";
  volume.write(file);
  // The NIfTI library takes the voxels from the recorded name, relative to the current
  // folder: the absolute name resolves from any folder.
  const std::string text = readFile(file);
  EXPECT_NE(text.find("header_filename = '" + file.string() + "'"), std::string::npos);
  EXPECT_NE(text.find("image_filename = '" + file.string() + "'"), std::string::npos);
  // ITK reads no NIfTI-1 ASCII; the NIfTI library does.
  const std::unique_ptr<nifti_image, void (*)(nifti_image *)> image(nifti_image_read(file.c_str(), 1), nifti_image_free);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->nvox, 60);
  EXPECT_EQ(std::memcmp(image->data, volume.voxels.data(), 60 * sizeof(float)), 0);
}

TEST_F(CarefulWritingTest, NamesThatCannotHoldTheVolumeOrBeReadAgainFailAndLeaveNothing) {
  const TestVolume volume(5, 4, 3);
  for (const char * extension : kRefusedExtensions) {
    SCOPED_TRACE(extension);
    const fs::path file = folder_ / (std::string("volume") + extension);
    try {
      volume.write(file);
      ADD_FAILURE() << "written";
    } catch (const itk::ExceptionObject & e) {
      const std::string message = e.GetDescription();
      EXPECT_EQ(message.find(".voxscribe-"), std::string::npos) << message;
      EXPECT_EQ(message.find("(0x"), std::string::npos) << message;
    }
    EXPECT_TRUE(fs::is_empty(folder_));
  }
}

// ---------------------------------------------------------------------------------------
// A full disk: a small tmpfs where this process may mount one, else a file-size limit.
class FullDisk {
public:
  explicit FullDisk(const fs::path & folder) : folder_(folder) {
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") == 0;
    if (!mounted_) {
      // Writing past the limit then fails with EFBIG instead of ending the process.
      previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &previousLimit_);
    }
  }
  ~FullDisk() {
    if (mounted_) {
      umount2(folder_.c_str(), MNT_DETACH);
    } else {
      setrlimit(RLIMIT_FSIZE, &previousLimit_);
      std::signal(SIGXFSZ, previousSignal_);
    }
  }
  // From here on, no file can grow beyond 4 MiB (under the limit) or all files together
  // beyond 4 MiB (the tmpfs).
  void fill() {
    if (!mounted_) {
      struct rlimit limit = previousLimit_;
      limit.rlim_cur = 4 << 20;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
  bool mounted() const { return mounted_; }

private:
  fs::path folder_;
  bool mounted_ = false;
  void (*previousSignal_)(int) = SIG_DFL;
  struct rlimit previousLimit_ = {};
};

TEST_F(CarefulWritingTest, AWriteTheDiskCannotHoldFailsAndKeepsTheEarlierFilesWhole) {
  const fs::path disk = folder_ / "disk";
  fs::create_directory(disk);
  FullDisk full(disk);
  const TestVolume small(16, 16, 16);
  const TestVolume large(128, 128, 128, true);  // 8 MiB of voxels that do not compress
  std::vector<std::string> names;
  for (const WrittenFormat & format : kWrittenFormats) {
    names.push_back(std::string("v") + format.extension);
  }
  names.push_back("v.nia");
  for (const std::string & name : names) {
    SCOPED_TRACE(name + (full.mounted() ? " (tmpfs)" : " (file-size limit)"));
    const fs::path folder = disk / "one format";
    fs::create_directory(folder);
    small.write(folder / name);
    const auto before = folderContent(folder);
    full.fill();
    EXPECT_THROW(large.write(folder / name), itk::ExceptionObject);
    EXPECT_EQ(folderContent(folder), before);
    fs::remove_all(folder);
  }
}

// ---------------------------------------------------------------------------------------
// Writing over names that are more than a plain file.

ino_t inodeOf(const fs::path & file) {
  struct stat status = {};
  stat(file.c_str(), &status);
  return status.st_ino;
}

TEST_F(CarefulWritingTest, ASymbolicLinkStaysAndTheFileItNamesIsWritten) {
  const TestVolume volume(5, 4, 3);
  fs::create_directory(folder_ / "elsewhere");
  fs::create_directory(folder_ / "here");
  for (const char * extension : {".nii", ".mhd"}) {
    SCOPED_TRACE(extension);
    const fs::path real = folder_ / "elsewhere" / (std::string("real") + extension);
    writeText(real, "old");
    const fs::path link = folder_ / "here" / (std::string("link") + extension);
    fs::create_symlink(fs::path("..") / "elsewhere" / real.filename(), link);  // relative to its folder
    volume.write(link);
    EXPECT_TRUE(fs::is_symlink(link));
    expectSameVolume(*readWithItk(real), volume, Kept::all);
  }
  // A two-file format's data file lies beside the file written, under its name.
  EXPECT_TRUE(fs::exists(folder_ / "elsewhere" / "real.raw"));
  EXPECT_FALSE(fs::exists(folder_ / "here" / "link.raw"));
  // A data file of the name that is a link is written through the link.
  const fs::path data = folder_ / "elsewhere" / "stored.raw";
  writeText(data, "old");
  fs::create_symlink(data, folder_ / "here" / "pair.raw");
  volume.write(folder_ / "here" / "pair.mhd");
  EXPECT_TRUE(fs::is_symlink(folder_ / "here" / "pair.raw"));
  EXPECT_EQ(fs::file_size(data), volume.voxels.size() * sizeof(float));
  expectSameVolume(*readWithItk(folder_ / "here" / "pair.mhd"), volume, Kept::all);
  // A dangling link makes the file it names.
  const fs::path dangling = folder_ / "here" / "dangling.nii";
  fs::create_symlink(folder_ / "elsewhere" / "new.nii", dangling);
  volume.write(dangling);
  EXPECT_TRUE(fs::is_symlink(dangling));
  expectSameVolume(*readWithItk(folder_ / "elsewhere" / "new.nii"), volume, Kept::all);
}

TEST_F(CarefulWritingTest, HardLinksOwnerAndPermissionsOfAnExistingFileStay) {
  const TestVolume volume(5, 4, 3);
  for (const char * extension : {".nii", ".mhd"}) {
    SCOPED_TRACE(extension);
    const fs::path file = folder_ / (std::string("linked") + extension);
    const fs::path other = folder_ / (std::string("other-name") + extension);
    writeText(file, "old");
    fs::create_hard_link(file, other);
    const ino_t inode = inodeOf(file);
    volume.write(file);
    EXPECT_EQ(inodeOf(file), inode);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    EXPECT_EQ(readFile(other), readFile(file));
  }
  expectSameVolume(*readWithItk(folder_ / "other-name.nii"), volume, Kept::all);

  const fs::path owned = folder_ / "owned.nii";
  writeText(owned, "old");
  fs::permissions(owned, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  if (geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  }
  struct stat before = {};
  stat(owned.c_str(), &before);
  volume.write(owned);
  struct stat after = {};
  stat(owned.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  expectSameVolume(*readWithItk(owned), volume, Kept::all);
}

// A caller who cannot give a file away (anyone but root) writing over another user's
// file: one it may write is overwritten in place and stays the other user's.
TEST_F(CarefulWritingTest, AnotherUsersFileStaysTheirsWhenTheCallerCannotGiveFilesAway) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the write as another user (nobody)";
  }
  const TestVolume volume(5, 4, 3);
  const fs::path file = folder_ / "roots.nii";
  writeText(file, "old");
  fs::permissions(folder_, fs::perms::all);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  // One the caller may not write is refused and left as it was (ITK alone could not open
  // it either), where a rename would have replaced it.
  const fs::path readOnly = folder_ / "roots-read-only.nii";
  writeText(readOnly, "old");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const ino_t inode = inodeOf(file);
  const pid_t child = fork();
  if (child == 0) {
    int status = 1;
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      try {
        volume.write(file);
        status = 0;
      } catch (const itk::ExceptionObject &) {
        status = 2;
      }
      try {
        volume.write(readOnly);
        status = 3;
      } catch (const itk::ExceptionObject &) {
      }
    }
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat after = {};
  stat(file.c_str(), &after);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(inodeOf(file), inode);
  expectSameVolume(*readWithItk(file), volume, Kept::all);
  EXPECT_EQ(readFile(readOnly), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

TEST_F(CarefulWritingTest, AnExistingFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
  const TestVolume volume(5, 4, 3);
  const fs::path locked = folder_ / "locked";
  fs::create_directory(locked);
  writeText(locked / "existing.nii", "old");
  // Root can write anywhere but in an immutable folder; anyone else not in a folder
  // without write permission.
  const bool root = geteuid() == 0;
  if (!root) {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  } else if (std::system(("chattr +i '" + locked.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no immutable folders here (chattr +i failed)";
  }
  const ino_t inode = inodeOf(locked / "existing.nii");
  EXPECT_NO_THROW(volume.write(locked / "existing.nii"));
  EXPECT_THROW(volume.write(locked / "new.nii"), itk::ExceptionObject);
  if (root) {
    std::system(("chattr -i '" + locked.string() + "'").c_str());
  } else {
    fs::permissions(locked, fs::perms::owner_all);
  }
  EXPECT_EQ(inodeOf(locked / "existing.nii"), inode);
  expectSameVolume(*readWithItk(locked / "existing.nii"), volume, Kept::all);
  EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

TEST_F(CarefulWritingTest, NamesOfUpTo255BytesAreWritten) {
  const TestVolume volume(5, 4, 3);
  for (std::size_t length : {238u, 247u, 255u}) {
    for (const std::string extension : {".nii", ".nii.gz", ".mha"}) {
      SCOPED_TRACE(std::to_string(length) + extension);
      const fs::path file = folder_ / (std::string(length - extension.size(), 'n') + extension);
      volume.write(file);
      expectSameVolume(*readWithItk(file), volume, Kept::all);
    }
  }
}

TEST_F(CarefulWritingTest, AFifoOrAFolderAsTargetIsRefusedWithoutOpeningIt) {
  const TestVolume volume(5, 4, 3);
  for (const char * name : {"pipe.mhd", "pipe.nii", "pipe.nrrd"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mkfifo((folder_ / name).c_str(), 0600), 0);
    EXPECT_THROW(volume.write(folder_ / name), itk::ExceptionObject);  // a hang fails the test by its timeout
    EXPECT_TRUE(fs::is_fifo(folder_ / name));
  }
  fs::create_directory(folder_ / "folder.nii");
  EXPECT_THROW(volume.write(folder_ / "folder.nii"), itk::ExceptionObject);
  // A data file that is a FIFO is refused before anything takes the place of the header.
  writeText(folder_ / "pair.mhd", "old");
  ASSERT_EQ(mkfifo((folder_ / "pair.raw").c_str(), 0600), 0);
  EXPECT_THROW(volume.write(folder_ / "pair.mhd"), itk::ExceptionObject);
  EXPECT_EQ(readFile(folder_ / "pair.mhd"), "old");
  EXPECT_TRUE(fs::is_fifo(folder_ / "pair.raw"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 6);
}

}  // namespace
