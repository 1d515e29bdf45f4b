/*
 * Small image files are written into a scratch folder, through ITK's writers or byte by byte, and
 * read back with voxfetch in two calls: the geometry first, then the voxels into a buffer sized
 * from it. Valid files are held against the formula that filled them or against what plain ITK
 * makes of the same file. Other files are damaged, cut or swapped between the two calls, and must
 * raise an exception while marker values in the caller's buffers stay as they were. File names
 * matter within a test, because headers lead to data files by name and some fixtures reuse a data
 * file.
 */
#include "volume_reader.hpp"

#include "plain_itk.hpp"
#include "scratch_folder_test.hpp"
#include "temporary_folder_setting.hpp"

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionIteratorWithIndex.h>

#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <znzlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The ITK formats are registered before the base class sets up, and the helpers below build their
// file names with path(), so fixtures land in the test's own folder.
class VolumeReaderTest : public test_support::ScratchFolderTest {
protected:
  VolumeReaderTest() : ScratchFolderTest("volume_reader_test") {}
  void SetUp() override {
    plainitk::registerFormats();  // the fixtures are written through them
    ScratchFolderTest::SetUp();
  }


  // Writes an image whose voxel at index (x, y, z) holds valueAt(x, y, z).
  template <typename Pixel, unsigned Dimension, typename Value>
  std::string writeImage(const std::string & name, const itk::Size<Dimension> & size, Value valueAt,
                         const itk::Matrix<double, Dimension, Dimension> * direction = nullptr,
                         const double * spacing = nullptr) {
    using Image = itk::Image<Pixel, Dimension>;
    auto image = Image::New();
    image->SetRegions(typename Image::RegionType(size));
    image->Allocate();
    if (direction) image->SetDirection(*direction);
    if (spacing) image->SetSpacing(spacing);
    // The iterator carries its index, so a voxel's value follows from its position and not from
    // the order of the visit. Axes that the image lacks are passed as 0, which lets a 2-D image
    // use the same three-argument formulas. The cast to Pixel means a formula has to stay within
    // the range of the stored type.
    for (itk::ImageRegionIteratorWithIndex<Image> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it) {
      const auto index = it.GetIndex();
      it.Set(static_cast<Pixel>(valueAt(index[0], Dimension > 1 ? index[1] : 0, Dimension > 2 ? index[2] : 0)));
    }
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetFileName(path(name));
    writer->SetInput(image);
    writer->Update();
    return path(name);
  }

  static itk::Size<3> size3(unsigned x, unsigned y, unsigned z) { return {{x, y, z}}; }

  // Holds the output arrays in the shapes readVolumeGeometry takes: float spacing and origin, and
  // a double direction of nine entries, row by row.
  struct Geometry {
    float spacing[3];
    float origin[3];
    double direction[9];
    std::uint32_t size[3];
  };

  static Geometry readGeometry(const std::string & file) {
    // Zeroed first, so that a helper's result does not depend on what was on the stack. The
    // failure tests declare their own Geometry instead and fill it with markers.
    Geometry g{};
    voxfetch::readVolumeGeometry(file.c_str(), g.spacing, g.origin, g.direction, g.size);
    return g;
  }

  // Makes both calls as a caller would: the size from the first sets the length of the buffer and
  // goes into the second, which compares it with the file again.
  static std::vector<std::int32_t> readVoxels(const std::string & file) {
    const Geometry g = readGeometry(file);
    // Widening the first factor to size_t makes the whole product 64-bit on a 64-bit platform. The
    // filler -1 makes a voxel that was not written show up in tests whose expected values differ
    // from it.
    std::vector<std::int32_t> voxels(std::size_t(g.size[0]) * g.size[1] * g.size[2], -1);
    voxfetch::readVolumeVoxels(file.c_str(), g.size, voxels.data());
    return voxels;
  }

  // The same voxels, size and direction as plain ITK reads, and its spacing and origin
  // rounded to single precision.
  static void expectSameAsPlainItk(const std::string & file) {
    // Plain ITK's reading is the yardstick here, not the values the fixture stored. Lossy formats
    // such as JPEG and scaled or fractional voxels can therefore be compared exactly, without
    // working out the expected numbers by hand.
    const plainitk::Volume expected = plainitk::read(file);
    const Geometry g = readGeometry(file);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(g.size[i], expected.size[i]) << "axis " << i;
      // The comparison is exact after one narrowing to float. A result that went through another
      // rounding on its way could differ in the last bit and fail.
      EXPECT_EQ(g.spacing[i], static_cast<float>(expected.spacing[i])) << "axis " << i;
      EXPECT_EQ(g.origin[i], static_cast<float>(expected.origin[i])) << "axis " << i;
    }
    for (unsigned k = 0; k < 9; ++k) {
      EXPECT_EQ(g.direction[k], expected.direction[k]) << "position " << k;
    }
    EXPECT_EQ(readVoxels(file), expected.voxels);
  }
};

// Gives each voxel of a 4 x 3 x 2 image its own position in an x-fastest buffer: (3, 2, 1) holds 3
// + 8 + 12 = 23, the last index. The factors 4 and 12 belong to that size; in an image of another
// size the values no longer equal the positions.
auto ramp = [](long x, long y, long z) { return x + 4 * y + 12 * z; };

// Three different extents make a swap of axes visible in the size, and the ramp makes it visible
// in the voxels: were z fastest, position 1 would hold 12 instead of 1.
TEST_F(VolumeReaderTest, RampArrivesXFastestInEveryFormat) {
  for (const char * name : {"ramp.nii", "ramp.nii.gz", "ramp.nrrd", "ramp.mha"}) {
    SCOPED_TRACE(name);
    const std::string file = writeImage<short, 3>(name, size3(4, 3, 2), ramp);
    const Geometry g = readGeometry(file);
    EXPECT_EQ(g.size[0], 4u);
    EXPECT_EQ(g.size[1], 3u);
    EXPECT_EQ(g.size[2], 2u);
    const std::vector<std::int32_t> voxels = readVoxels(file);
    for (std::int32_t k = 0; k < 24; ++k) {
      EXPECT_EQ(voxels[k], k);
    }
  }
}

// A symmetric matrix would pass even if it were handed out column by column. With this rotation,
// position 1 is -sin(0.3), about -0.296, and position 3 is +0.296, so a transposed result has both
// signs wrong.
TEST_F(VolumeReaderTest, DirectionGoesOutRowByRowAndSpacingAsNearestSingle) {
  // A rotation with distinct entries: its rows differ from its columns.
  const double c = std::cos(0.3), s = std::sin(0.3);
  itk::Matrix<double, 3, 3> direction;
  direction[0][0] = c;  direction[0][1] = -s; direction[0][2] = 0;
  direction[1][0] = s;  direction[1][1] = c;  direction[1][2] = 0;
  direction[2][0] = 0;  direction[2][1] = 0;  direction[2][2] = 1;
  const double spacing[3] = {0.1, 0.25, 3.0};
  const std::string file = writeImage<short, 3>("oblique.mha", size3(2, 2, 2), ramp, &direction, spacing);

  const Geometry g = readGeometry(file);
  for (unsigned k = 0; k < 9; ++k) {
    // A tolerance is used because the MetaImage header keeps the matrix as decimal text, which
    // need not give back the same last bits.
    EXPECT_NEAR(g.direction[k], direction[k / 3][k % 3], 1e-9) << "position " << k;
  }
  EXPECT_LT(g.direction[1], 0.0);                                        // row 0, column 1
  EXPECT_GT(g.direction[3], 0.0);                                        // row 1, column 0
  // 0.1 has no exact binary form, so this compares with the float nearest to it. 0.25 and 3.0 are
  // exact in both precisions.
  EXPECT_EQ(g.spacing[0], 0.1f);
  EXPECT_EQ(g.spacing[1], 0.25f);
  EXPECT_EQ(g.spacing[2], 3.0f);
}

// A flat file has to come out as a volume one voxel deep, with the third axis filled in: spacing
// 1, origin 0 and a direction along z.
TEST_F(VolumeReaderTest, TwoDimensionalFileIsOneSlice) {
  const double spacing[2] = {0.5, 0.75};
  const std::string file = writeImage<unsigned char, 2>("slice.png", itk::Size<2>{{5, 3}},
                                                        [](long x, long y, long) { return x + 5 * y; }, nullptr,
                                                        spacing);
  const Geometry g = readGeometry(file);
  EXPECT_EQ(g.size[0], 5u);
  EXPECT_EQ(g.size[1], 3u);
  EXPECT_EQ(g.size[2], 1u);
  EXPECT_EQ(g.spacing[2], 1.0f);
  EXPECT_EQ(g.origin[2], 0.0f);
  // These are the entries that tie the third axis to the other two: positions 2 and 5 end rows 0
  // and 1, while 6 and 7 begin row 2. Position 8 is the third axis itself.
  for (unsigned k : {2u, 5u, 6u, 7u}) {
    EXPECT_EQ(g.direction[k], 0.0) << "position " << k;
  }
  EXPECT_EQ(g.direction[8], 1.0);
  const std::vector<std::int32_t> voxels = readVoxels(file);
  ASSERT_EQ(voxels.size(), 15u);
  // Position 7 is x = 2, y = 1 in rows of five, and the formula gives 2 + 5 = 7 there. Had the
  // rows been three long, the value would differ.
  EXPECT_EQ(voxels[7], 7);
}

TEST_F(VolumeReaderTest, OtherPixelTypesAreConvertedByItk) {
  const std::string shorts = writeImage<short, 3>("shorts.nrrd", size3(3, 1, 1),
                                                  [](long x, long, long) { return -30000 + 30000 * x; });
  // Both negative and positive values near the ends of int16 are used, so a lost sign would show:
  // -30000 read as unsigned would become 35536.
  EXPECT_EQ(readVoxels(shorts), (std::vector<std::int32_t>{-30000, 0, 30000}));
  // Integers narrower than 32 bits are widened in the output buffer itself: both ends of
  // each type's range keep their value and sign.
  const auto ends = [](long low, long high) { return [=](long x, long, long) { return x == 0 ? low : high; }; };
  // Two voxels are enough to hold the lowest and highest value. A sign extended wrongly would turn
  // -128 into 128, or the unsigned 255 below into -1.
  EXPECT_EQ(readVoxels(writeImage<char, 3>("chars.nrrd", size3(2, 1, 1), ends(-128, 127))),
            (std::vector<std::int32_t>{-128, 127}));
  EXPECT_EQ(readVoxels(writeImage<unsigned char, 3>("uchars.nrrd", size3(2, 1, 1), ends(0, 255))),
            (std::vector<std::int32_t>{0, 255}));
  EXPECT_EQ(readVoxels(writeImage<unsigned short, 3>("ushorts.nii", size3(2, 1, 1), ends(0, 65535))),
            (std::vector<std::int32_t>{0, 65535}));
  // Stores -2.75, -0.25 and 2.25. Rounding to the nearest would give -3 for the first and rounding
  // down would give -1 for the second, so the expected -2, 0, 2 tells truncation from both.
  const std::string floats = writeImage<float, 3>("floats.mha", size3(3, 1, 1),
                                                  [](long x, long, long) { return -2.75f + 2.5f * x; });
  // ITK converts by a C++ cast: toward zero.
  EXPECT_EQ(readVoxels(floats), (std::vector<std::int32_t>{-2, 0, 2}));
}

// The two files share a base name and a size but hold 7 and 9, so the values read tell which of
// them was opened. Reading the neighbour by mistake would raise no error, as its header is just as
// valid.
TEST_F(VolumeReaderTest, CompressedNiftiIsReadFromItselfNotFromItsUncompressedNeighbour) {
  const std::string compressed = writeImage<short, 3>("twin.nii.gz", size3(2, 2, 2), [](long, long, long) { return 7; });
  writeImage<short, 3>("twin.nii", size3(2, 2, 2), [](long, long, long) { return 9; });
  // The reader makes its private link folder under the temporary folder; point that at a folder
  // of this test's own, so that other tests running alongside cannot be mistaken for a leftover.
  const fs::path privateTemp = path("tmp");
  fs::create_directory(privateTemp);
  {
    // The setting lives for this block, which covers the compressed read. The check for leftovers
    // at the end looks into the same folder after the read is over.
    const test_support::TemporaryFolderSetting useOwnTemp(privateTemp);
    EXPECT_EQ(readVoxels(compressed), std::vector<std::int32_t>(8, 7));
  }
  EXPECT_EQ(readVoxels(path("twin.nii")), std::vector<std::int32_t>(8, 9));
  // The private link folder is gone after the read.
  EXPECT_TRUE(fs::is_empty(privateTemp));
}

// Covers an empty name, a name that leads nowhere and a file that exists but is no image. Callers
// may rely on their arrays after an exception, so the results must not be stored before the
// reading has succeeded.
TEST_F(VolumeReaderTest, FailuresLeaveTheBuffersUntouched) {
  for (const std::string & file : {std::string(""), path("missing.nii"), path("notes.txt")}) {
    SCOPED_TRACE(file);
    if (file == path("notes.txt")) {
      std::FILE * f = std::fopen(file.c_str(), "w");
      std::fputs("not an image", f);
      std::fclose(f);
    }
    Geometry g;
    // The markers are values that a successful read would not give: a negative spacing, a
    // direction entry of -1 in each place and an extent of 99. One entry from each array is looked
    // at afterwards.
    std::fill_n(g.spacing, 3, -1.f);
    std::fill_n(g.direction, 9, -1.0);
    std::fill_n(g.size, 3, 99u);
    EXPECT_THROW(voxfetch::readVolumeGeometry(file.c_str(), g.spacing, g.origin, g.direction, g.size),
                 itk::ExceptionObject);
    EXPECT_EQ(g.spacing[0], -1.f);
    EXPECT_EQ(g.direction[8], -1.0);
    EXPECT_EQ(g.size[2], 99u);
  }
}

// The buffer has room for the 8 voxels of the first file, while its replacement holds 64. Without
// the second look at the size, the read would run 56 values past the end, so the refusal has to
// come before the first write.
TEST_F(VolumeReaderTest, AFileThatChangedSizeIsRefusedBeforeAnyVoxelIsWritten) {
  const std::string file = writeImage<short, 3>("grows.nii", size3(2, 2, 2), ramp);
  const Geometry g = readGeometry(file);
  writeImage<short, 3>("grows.nii", size3(4, 4, 4), ramp);
  std::vector<std::int32_t> voxels(8, -1);
  EXPECT_THROW(voxfetch::readVolumeVoxels(file.c_str(), g.size, voxels.data()), voxfetch::VolumeChangedError);
  EXPECT_EQ(voxels, std::vector<std::int32_t>(8, -1));
}

// Reads the bytes unformatted up to the end of the file. A file that cannot be opened gives an
// empty string, which replaceText then reports as text not found.
std::string fileBytes(const std::string & file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void setFileBytes(const std::string & file, const std::string & bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Damages a file the way a broken header does: text replaced (MetaImage, NRRD) or the
// NIfTI header's dim field (int16 at byte 40) overwritten.
void replaceText(const std::string & file, const std::string & from, const std::string & to) {
  std::string bytes = fileBytes(file);
  const auto at = bytes.find(from);
  // A fixture that lacks the text would otherwise stay valid and make the test fail in a
  // misleading way. The assertion leaves this helper, not the calling test.
  ASSERT_NE(at, std::string::npos) << from << " not in " << file;
  setFileBytes(file, bytes.replace(at, from.size(), to));
}

void setNiftiDims(const std::string & file, std::vector<std::int16_t> dims) {
  std::string bytes = fileBytes(file);
  // The field begins with the number of dimensions, so {40, 40, 40} becomes 3, 40, 40, 40 and
  // covers bytes 40 to 47. The field has eight slots, which leaves room for at most seven extents.
  // The values go in with the byte order of the machine, as in the files ITK writes here.
  dims.insert(dims.begin(), static_cast<std::int16_t>(dims.size()));
  bytes.replace(40, 2 * dims.size(), reinterpret_cast<const char *>(dims.data()), 2 * dims.size());
  setFileBytes(file, bytes);
}

// Compresses through the NIfTI library's own zlib layer; the last argument of znzopen asks for
// compression. The source file stays, so callers for whom an uncompressed neighbour would matter
// have to remove it.
void gzipFile(const std::string & from, const std::string & to) {
  const std::string bytes = fileBytes(from);
  znzFile out = znzopen(to.c_str(), "wb", 1);
  ASSERT_NE(out, nullptr);
  znzwrite(bytes.data(), 1, bytes.size(), out);
  znzclose(out);
}

// The valid file holds 24 shorts, 48 bytes of voxels. Claims beyond it range from one byte too
// many (data cut to 47) to tens of terabytes, and the exception's type has to tell a size that
// cannot be held from one that the file is merely too short for.
TEST_F(VolumeReaderTest, ClaimsBeyondWhatTheFileHoldsAreRefusedBeforeAnyBufferIsWritten) {
  // A valid 4 × 3 × 2 file of shorts of that name, then damaged.
  const auto damaged = [&](const std::string & name, const std::function<void(const std::string &)> & damage) {
    const std::string file = writeImage<short, 3>(name, size3(4, 3, 2), ramp);
    damage(file);
    return file;
  };
  struct Case {
    std::string file;
    bool tooLarge;  // SizeTooLargeError, else FileTooShortError
  };
  // The entries are built in order, so the files are damaged before the first one is read.
  // short.mhd and short.nhdr share short.raw: the second writer makes it whole again and the
  // second cut brings it back to 47 bytes, so both headers still find it one byte short.
  const std::vector<Case> cases = {
    // 40·40·40 shorts in a file of a few hundred bytes, after the 352-byte header.
    {damaged("short.nii", [](const std::string & f) { setNiftiDims(f, {40, 40, 40}); }), false},
    // A terabyte, more than any memory of today.
    {damaged("huge.nii", [](const std::string & f) { setNiftiDims(f, {30000, 30000, 30000, 30000}); }), true},
    // The fourth dimension counts too: ITK's NIfTI code reads all of it.
    {damaged("volumes.nii", [](const std::string & f) { setNiftiDims(f, {4, 3, 2, 30000}); }), false},
    // 100³ shorts (2 MB) cannot come out of a gzip file of less than 2 kB.
    {damaged("short.nii.gz",
             [&](const std::string & f) {
               // A header inside a gzip stream cannot be patched in place. The damage is done to
               // an uncompressed file, which is then packed over the valid one. Its 400 bytes
               // could inflate to about 413 kB at 1032:1 even if they did not shrink, far below
               // the 2 MB claimed.
               const std::string raw = writeImage<short, 3>("source.nii", size3(4, 3, 2), ramp);
               setNiftiDims(raw, {100, 100, 100});
               gzipFile(raw, f);
             }),
     false},
    {damaged("long.mha", [](const std::string & f) { replaceText(f, "DimSize = 4 3 2", "DimSize = 4 3 3"); }), false},
    {damaged("huge.mha", [](const std::string & f) { replaceText(f, "DimSize = 4 3 2", "DimSize = 4000000 3000000 2"); }),
     true},
    {damaged("short.mhd", [&](const std::string &) { fs::resize_file(path("short.raw"), 47); }), false},
    {damaged("short.nrrd", [](const std::string & f) { replaceText(f, "sizes: 4 3 2", "sizes: 40 30 20"); }), false},
    // ITK keeps 32 bits of an extent: this would pass as 1 voxel wide.
    {damaged("wide.nrrd", [](const std::string & f) { replaceText(f, "sizes: 4 3 2", "sizes: 4294967297 3 2"); }), true},
    {damaged("short.mha", [](const std::string & f) { replaceText(f, "ElementType", "HeaderSize = 1000\nElementType"); }),
     false},
    {damaged("short.nhdr", [&](const std::string &) { fs::resize_file(path("short.raw"), 47); }), false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.file);
    Geometry g;
    std::fill_n(g.size, 3, 99u);
    // The two size errors are caught by type, so an exception of another kind leaves the test and
    // fails it. A mere check for some ITK exception would also accept a header that failed to
    // parse.
    try {
      voxfetch::readVolumeGeometry(c.file.c_str(), g.spacing, g.origin, g.direction, g.size);
      ADD_FAILURE() << "the claim was accepted";
    } catch (const voxfetch::SizeTooLargeError &) {
      EXPECT_TRUE(c.tooLarge);
    } catch (const voxfetch::FileTooShortError &) {
      EXPECT_FALSE(c.tooLarge);
    }
    EXPECT_EQ(g.size[0], 99u);
  }
}

// The counterpart to the refusals above: 4,194,304 bytes at 1032:1 need at least 4,065 bytes of
// deflate data, so a limit set much lower than that ratio would refuse this valid file.
TEST_F(VolumeReaderTest, HighlyCompressedVolumesAreNotMistakenForShortFiles) {
  // 128³ zero shorts (4 MB) squeeze into a few kB of gzip, near deflate's limit of 1032:1.
  const std::string file = writeImage<short, 3>("zeros.nii.gz", size3(128, 128, 128), [](long, long, long) { return 0; });
  // Guards the fixture itself. Below 8,000 bytes the ratio is above 524:1; with a weaker
  // compression the test would pass without coming near the limit.
  ASSERT_LT(fs::file_size(file), 8000u);
  EXPECT_EQ(readVoxels(file), std::vector<std::int32_t>(128 * 128 * 128, 0));
}

// ---------------------------------------------------------------------------------------
// Valid files of every kind read exactly as plain ITK reads them (expectSameAsPlainItk):
// none of voxfetch's checks may refuse one of them.

// The values a fixture stores, 4 x 3 x 2 of them, x fastest: signed types get negative
// values, float types fractions.
template <typename T>
std::vector<T> storedValues() {
  std::vector<T> values;
  for (long k = 0; k < 24; ++k) {
    // Signed types run from -50 to 65 and unsigned ones from 3 to 164, so the values fit even the
    // 8-bit types. is_signed is true for floating types too, which then go from -62.5 to 81.25 in
    // steps of 6.25.
    const double v = std::numeric_limits<T>::is_signed ? 5.0 * k - 50 : 7.0 * k + 3;
    values.push_back(static_cast<T>(std::numeric_limits<T>::is_integer ? v : v * 1.25));
  }
  return values;
}

template <typename T>
std::string bytesOf(const std::vector<T> & values, bool bigEndian = false) {
  std::string bytes(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
  // Reverses the bytes within each element and keeps the order of the elements. It takes the
  // machine to be little-endian; there the short 5, stored as 05 00, becomes 00 05. One-byte types
  // come out unchanged.
  for (std::size_t at = 0; bigEndian && at < bytes.size(); at += sizeof(T)) {
    std::reverse(bytes.begin() + at, bytes.begin() + at + sizeof(T));
  }
  return bytes;
}

// A NIfTI-1 header of 4 x 3 x 2 voxels with spacing (1.5, 2, 2.5) and origin (10, -20, 30).
struct NiftiFields {
  // The type code and the bits per voxel have no defaults and must agree with each other and with
  // the voxel bytes passed along, as writeNifti copies them without a check.
  short datatype;
  short bitpix;
  // A slope of 0 is how NIfTI says that the voxels are not scaled.
  float slope = 0;
  float intercept = 0;
  // Swaps the header alone. The voxel bytes have to be given in the same order, through the second
  // argument of bytesOf.
  bool bigEndian = false;
  bool analyze = false;  // Analyze 7.5: no NIfTI magic, no orientation
  float unusedPixdim = 1;  // pixdim[4..7], beyond dim[0]
};

// Writes `header` with the voxel bytes, as one .nii file when `dataFile` is empty, else
// as a pair (the data gzipped when dataFile ends in .gz).
void writeNifti(const std::string & header, const std::string & dataFile, const NiftiFields & f,
                const std::string & voxelBytes) {
  // Starting from zeros leaves the unset fields valid: a zero quaternion means no rotation, and
  // the text fields are empty.
  nifti_1_header h{};
  h.sizeof_hdr = 348;
  const short dims[8] = {3, 4, 3, 2, 1, 1, 1, 1};
  std::copy(dims, dims + 8, h.dim);
  h.datatype = f.datatype;
  h.bitpix = f.bitpix;
  const float pixdim[8] = {1, 1.5f, 2, 2.5f, f.unusedPixdim, f.unusedPixdim, f.unusedPixdim, f.unusedPixdim};
  std::copy(pixdim, pixdim + 8, h.pixdim);
  // In a single file the voxels follow the 348-byte header and the 4 bytes that say whether
  // extensions come next, hence 352. In a pair the data file begins with the voxels.
  h.vox_offset = dataFile.empty() ? 352 : 0;
  h.scl_slope = f.slope;
  h.scl_inter = f.intercept;
  h.xyzt_units = 2;
  if (!f.analyze) {
    // A positive qform code makes readers use the offsets below as the origin. Analyze files skip
    // this block, and without the magic string they are not taken for NIfTI.
    h.qform_code = 1;
    h.qoffset_x = 10;
    h.qoffset_y = -20;
    h.qoffset_z = 30;
    // Four bytes are copied so that the terminating zero goes along; it is part of the magic.
    std::memcpy(h.magic, dataFile.empty() ? "n+1" : "ni1", 4);
  }
  if (f.bigEndian) {
    // Has to come after the last field is set, because a field filled in later would keep the
    // machine's byte order. The second argument chooses the field layout to swap by, NIfTI or
    // Analyze.
    swap_nifti_header(&h, f.analyze ? 0 : 1);
  }
  const std::string headerBytes(reinterpret_cast<const char *>(&h), sizeof h);
  if (dataFile.empty()) {
    setFileBytes(header, headerBytes + std::string(4, '\0') + voxelBytes);
    return;
  }
  setFileBytes(header, headerBytes);
  // The length is tested first because compare() throws when its start lies beyond the end of the
  // string, and the subtraction would wrap for a shorter name.
  const bool gzipped = dataFile.size() > 3 && dataFile.compare(dataFile.size() - 3, 3, ".gz") == 0;
  setFileBytes(gzipped ? dataFile + ".raw" : dataFile, voxelBytes);
  if (gzipped) {
    gzipFile(dataFile + ".raw", dataFile);
    fs::remove(dataFile + ".raw");
  }
}

std::string decimalText(const std::vector<int> & values) {
  std::string text;
  for (const int v : values) {
    text += (text.empty() ? "" : " ") + std::to_string(v);
  }
  return text + "\n";
}

// Ends without the blank line that closes an NRRD header, so that callers can add the encoding,
// byte order and data file. Those with the voxels in the same file add the blank line themselves.
// The space is the one ITK works in, so no axis is flipped.
const std::string kNrrdHeader = "NRRD0004\ntype: short\ndimension: 3\nspace: left-posterior-superior\nsizes: 4 3 2\n"
                                "space directions: (1.5,0,0) (0,2,0) (0,0,2.5)\nspace origin: (10,-20,30)\n";
// Leaves out the element type and the data file. Callers append them with ElementDataFile last,
// since MetaImage ends its header at that line and, for LOCAL, takes the voxels from right behind
// it.
const std::string kMetaHeader = "ObjectType = Image\nNDims = 3\nDimSize = 4 3 2\nElementSpacing = 1.5 2 2.5\n"
                                "Offset = 10 -20 30\n";

// A check on claimed sizes can go wrong by refusing unusual but valid files, so the list goes for
// what makes sizes hard to judge: text, compression, scaling, split data and foreign byte order.
TEST_F(VolumeReaderTest, ValidFilesOfEveryKindReadAsPlainItkReadsThem) {
  const double c = std::cos(0.4), s = std::sin(0.4);
  itk::Matrix<double, 3, 3> oblique;
  oblique[0][0] = c;  oblique[0][1] = 0; oblique[0][2] = s;
  oblique[1][0] = 0;  oblique[1][1] = 1; oblique[1][2] = 0;
  oblique[2][0] = -s; oblique[2][1] = 0; oblique[2][2] = c;
  const double spacing[3] = {0.75, 1.25, 2.5};
  // Runs from -50 to 65, which fits int8, while the next formula runs from 3 to 164 and fits uint8
  // on the 4 x 3 x 2 grid. The 6 x 5 slices stay within the same limits, though some of their
  // values repeat.
  const auto value = [](long x, long y, long z) { return 5 * (x + 4 * y + 12 * z) - 50; };
  const auto positive = [](long x, long y, long z) { return 7 * (x + 4 * y + 12 * z) + 3; };
  const auto fraction = [](long x, long y, long z) { return 1.25 * (x + 4 * y + 12 * z) - 10.6; };
  const auto byHand = [&](const std::string & name, const std::string & bytes) {
    setFileBytes(path(name), bytes);
    return path(name);
  };
  const std::vector<short> shorts = storedValues<short>();
  std::vector<int> small(24);
  // The numbers 0 to 23 take 62 bytes as text, with one separator after each. As int32 they would
  // need 96 bytes, so a check that counted binary sizes for the MetaImage text file below would
  // call it too short.
  std::iota(small.begin(), small.end(), 0);

  struct Case {
    std::string what;
    std::function<std::string()> make;  // writes the file, returns the name to read
  };
  // The files are written when a case runs, not when it is listed. That keeps cases which share a
  // data file apart, such as w.nhdr and w.mhd with w.raw, and ties a writer's error to its own
  // case. The closures copy what they use, because loop variables are gone by then.
  std::vector<Case> cases;
  // Through ITK's writers: every format this ITK writes, as int16 with an oblique direction.
  for (const char * name : {"w.nii", "w.nii.gz", "w.hdr", "w.nrrd", "w.nhdr", "w.mha", "w.mhd", "w.vtk", "w.gipl",
                            "w.tif", "w.h5", "w.mrc", "w.mnc", "w.spr"}) {
    cases.push_back({name, [=] { return writeImage<short, 3>(name, size3(4, 3, 2), value, &oblique, spacing); }});
  }
  cases.push_back({"w.pic (Bio-Rad, uint16)", [=] { return writeImage<unsigned short, 3>("w.pic", size3(4, 3, 2), positive); }});
  cases.push_back({"w.lsm (uint8)", [=] { return writeImage<unsigned char, 3>("w.lsm", size3(4, 3, 2), positive); }});
  cases.push_back({"w.dcm (one int16 slice)", [=] { return writeImage<short, 2>("w.dcm", itk::Size<2>{{6, 5}}, value); }});
  for (const char * name : {"w.png", "w.bmp", "w.jpg", "w.jp2"}) {
    cases.push_back({name, [=] { return writeImage<unsigned char, 2>(name, itk::Size<2>{{6, 5}}, positive); }});
  }
  cases.push_back({"w-rgb.png", [=] { return writeImage<itk::RGBPixel<unsigned char>, 2>("w-rgb.png", itk::Size<2>{{6, 5}}, positive); }});
  cases.push_back({"w-vector.mha", [=] { return writeImage<itk::Vector<float, 3>, 3>("w-vector.mha", size3(4, 3, 2), fraction); }});
  // Every stored type, in the formats that keep each as it is.
  for (const char * extension : {".nrrd", ".nii", ".mha"}) {
    const std::string e = extension;
    cases.push_back({"uint8" + e, [=] { return writeImage<unsigned char, 3>("u8" + e, size3(4, 3, 2), positive); }});
    cases.push_back({"int8" + e, [=] { return writeImage<signed char, 3>("i8" + e, size3(4, 3, 2), value); }});
    cases.push_back({"uint16" + e, [=] { return writeImage<unsigned short, 3>("u16" + e, size3(4, 3, 2), positive); }});
    cases.push_back({"int32" + e, [=] { return writeImage<int, 3>("i32" + e, size3(4, 3, 2), value); }});
    cases.push_back({"uint32" + e, [=] { return writeImage<unsigned, 3>("u32" + e, size3(4, 3, 2), positive); }});
    cases.push_back({"float" + e, [=] { return writeImage<float, 3>("f32" + e, size3(4, 3, 2), fraction); }});
    cases.push_back({"double" + e, [=] { return writeImage<double, 3>("f64" + e, size3(4, 3, 2), fraction); }});
  }

  // NIfTI and Analyze by hand: scale factors on integer voxels (ITK hands them out as
  // float), both byte orders, pairs with plain and gzipped data, unused pixdim slots.
  const auto nifti = [&](const std::string & header, const std::string & data, NiftiFields f, std::string bytes) {
    // Captures by value, since the parameters end with this call while the closure runs later, in
    // the loop at the end of the test.
    return [=] {
      writeNifti(path(header), data.empty() ? "" : path(data), f, bytes);
      return path(header);
    };
  };
  NiftiFields int16{4, 16};
  // With these factors the first stored value, -50, reads as -50 * 2 + 10 = -90. Ignoring either
  // of them would give different integers.
  int16.slope = 2;
  int16.intercept = 10;
  cases.push_back({"int16, slope 2, intercept 10", nifti("scaled.nii", "", int16, bytesOf(shorts))});
  NiftiFields half = int16;
  half.slope = 0.5f;
  half.intercept = -3;
  cases.push_back({"int16, slope 0.5, intercept -3, .nii.gz", [=] {
                     writeNifti(path("half.nii"), "", half, bytesOf(shorts));
                     gzipFile(path("half.nii"), path("half.nii.gz"));
                     // ITK's NIfTI code would read an uncompressed file in place of the .gz beside
                     // it, and the comparison would then no longer concern compressed data.
                     fs::remove(path("half.nii"));
                     return path("half.nii.gz");
                   }});
  NiftiFields interceptOnly{2, 8};
  interceptOnly.intercept = 7;
  cases.push_back({"uint8, slope 0, intercept 7", nifti("intercept.nii", "", interceptOnly, bytesOf(storedValues<unsigned char>()))});
  NiftiFields int8{256, 8};
  int8.slope = 1.5f;
  cases.push_back({"int8, slope 1.5, .hdr/.img", nifti("int8.hdr", "int8.img", int8, bytesOf(storedValues<signed char>()))});
  NiftiFields uint16Big{512, 16};
  uint16Big.slope = 0.25f;
  uint16Big.bigEndian = true;
  cases.push_back({"uint16, slope 0.25, big-endian", nifti("big.nii", "", uint16Big, bytesOf(storedValues<unsigned short>(), true))});
  NiftiFields functional{4, 16};
  // Fractional factors give results that are cut to integers: -50 * 0.0754 + 3100.8 is about
  // 3097.03 and ends as 3097. The order of scaling and truncation therefore matters.
  functional.slope = 0.0754f;
  functional.intercept = 3100.8f;
  cases.push_back({"int16, slope 0.0754, .hdr + .img.gz", nifti("functional.hdr", "functional.img.gz", functional, bytesOf(shorts))});
  NiftiFields nanPixdim{4, 16};
  // The slots beyond the third dimension carry no meaning, so a NaN there must not lead to a
  // refusal or reach the geometry.
  nanPixdim.unusedPixdim = std::numeric_limits<float>::quiet_NaN();
  cases.push_back({"NaN in pixdim beyond dim[0]", nifti("nanpixdim.nii", "", nanPixdim, bytesOf(shorts))});
  NiftiFields floatBig{16, 32};
  floatBig.bigEndian = true;
  cases.push_back({"float32, big-endian", nifti("floatbig.nii", "", floatBig, bytesOf(storedValues<float>(), true))});
  NiftiFields analyze{4, 16};
  analyze.analyze = true;
  analyze.bigEndian = true;
  cases.push_back({"Analyze 7.5, big-endian", nifti("analyze.hdr", "analyze.img", analyze, bytesOf(shorts, true))});

  // NRRD by hand: detached data beside the header, in a subfolder, as a numbered series
  // and gzipped; big-endian, hexadecimal and decimal text.
  cases.push_back({"NRRD, detached data beside the header", [=] {
                     byHand("beside.raw", bytesOf(shorts));
                     return byHand("beside.nhdr", kNrrdHeader + "encoding: raw\nendian: little\ndata file: beside.raw\n");
                   }});
  cases.push_back({"NRRD, detached data in a subfolder", [=] {
                     fs::create_directories(path("data"));
                     byHand("data/sub.raw", bytesOf(shorts));
                     return byHand("sub.nhdr", kNrrdHeader + "encoding: raw\nendian: little\ndata file: data/sub.raw\n");
                   }});
  cases.push_back({"NRRD, numbered series p%d.raw 1 2 1", [=] {
                     const std::string all = bytesOf(shorts);
                     // The first 24 bytes are the 12 shorts of slice z = 0 and the rest are slice
                     // z = 1. The header's "1 2 1" counts from 1 to 2 in steps of 1, so neither
                     // file alone holds as much as the sizes claim.
                     byHand("p1.raw", all.substr(0, 24));
                     byHand("p2.raw", all.substr(24));
                     return byHand("series.nhdr", kNrrdHeader + "encoding: raw\nendian: little\ndata file: p%d.raw 1 2 1\n");
                   }});
  cases.push_back({"NRRD, detached gzip", [=] {
                     byHand("packed.raw", bytesOf(shorts));
                     gzipFile(path("packed.raw"), path("packed.raw.gz"));
                     return byHand("packed.nhdr", kNrrdHeader + "encoding: gzip\nendian: little\ndata file: packed.raw.gz\n");
                   }});
  cases.push_back({"NRRD, big-endian", [=] {
                     return byHand("big.nrrd", kNrrdHeader + "encoding: raw\nendian: big\n\n" + bytesOf(shorts, true));
                   }});
  cases.push_back({"NRRD, decimal text of small numbers", [=] {
                     return byHand("text.nrrd", kNrrdHeader + "encoding: ascii\n\n" + decimalText(small));
                   }});

  // MetaImage by hand: decimal text (int32 voxels written as "0 1 2 ..."), big-endian,
  // data in another folder.
  cases.push_back({"MetaImage, BinaryData = False", [=] {
                     return byHand("text.mha", kMetaHeader + "BinaryData = False\nElementType = MET_INT\n"
                                                             "ElementDataFile = LOCAL\n" + decimalText(small));
                   }});
  cases.push_back({"MetaImage, big-endian", [=] {
                     return byHand("big.mha", kMetaHeader + "BinaryData = True\nBinaryDataByteOrderMSB = True\n"
                                                            "ElementType = MET_SHORT\nElementDataFile = LOCAL\n" +
                                                bytesOf(shorts, true));
                   }});
  cases.push_back({"MetaImage, data file in another folder", [=] {
                     fs::create_directories(path("raw"));
                     byHand("raw/apart.raw", bytesOf(shorts));
                     fs::create_directories(path("headers"));
                     return byHand("headers/apart.mhd", kMetaHeader + "BinaryData = True\nElementType = MET_SHORT\n"
                                                                      "ElementDataFile = ../raw/apart.raw\n");
                   }});

  for (const Case & c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the try block so that the message can name the file. It is still empty when
    // the writing itself failed.
    std::string file;
    try {
      file = c.make();
      // An exception is reported and the loop goes on, so one format that fails does not hide the
      // results of the others.
      expectSameAsPlainItk(file);
    } catch (const itk::ExceptionObject & e) {
      ADD_FAILURE() << file << ": " << e.GetDescription();
    }
  }
}

// A bare file name reads from the current folder, also where the format finds a data file
// beside the header (Stimulate: a.spr names a.sdt).
TEST_F(VolumeReaderTest, BareNamesReadFromTheCurrentFolder) {
  for (const char * name : {"bare.spr", "bare.nhdr", "bare.hdr", "bare.mhd"}) {
    SCOPED_TRACE(name);
    const std::string file = writeImage<short, 3>(name, size3(4, 3, 2), ramp);
    if (std::string(name) == "bare.spr") {
      replaceText(file, path("bare.sdt"), "bare.sdt");  // as a file written in its own folder names it
    }
    // Read under its full name before the current folder changes, to give the values that the bare
    // name has to give as well.
    const plainitk::Volume expected = plainitk::read(file);
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process. ITK's exceptions are caught around the read
    // so that the old folder is put back before the next file and the tests that follow.
    fs::current_path(folder_);
    std::vector<std::int32_t> voxels;
    try {
      voxels = readVoxels(name);
    } catch (const itk::ExceptionObject & e) {
      ADD_FAILURE() << e.GetDescription();
    }
    fs::current_path(before);
    EXPECT_EQ(voxels, expected.voxels);
  }
}

TEST_F(VolumeReaderTest, AVtkFileWhoseFirstLinesNeverEndIsRefusedBeforeItkReadsThem) {
  // ITK's VTK IO would read such a line whole, as long as the file (or for ever).
  const std::string zeros(1 << 20, '\0');
  setFileBytes(path("zeros.vtk"), zeros);
  // Here the first line is right and the second is empty, so the endless one is the third. In
  // zeros.vtk it is the very first, which shows that the limit holds beyond the opening line.
  setFileBytes(path("title.vtk"), "# vtk DataFile Version 3.0\n\n" + zeros);
  for (const std::string & file : {path("zeros.vtk"), path("title.vtk")}) {
    SCOPED_TRACE(file);
    Geometry g;
    try {
      voxfetch::readVolumeGeometry(file.c_str(), g.spacing, g.origin, g.direction, g.size);
      ADD_FAILURE() << "read";
    } catch (const itk::ExceptionObject & e) {
      // The text is checked because ITK would refuse these files too, after reading the long line.
      // Only the message tells that the limit on the line's length stopped the read.
      EXPECT_NE(std::string(e.GetDescription()).find("of the VTK header does not end within"), std::string::npos)
        << e.GetDescription();
    }
  }
}

}  // namespace
