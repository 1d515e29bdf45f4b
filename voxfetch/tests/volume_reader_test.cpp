#include "volume_reader.hpp"

#include "plain_itk.hpp"
#include "temporary_folder_setting.hpp"

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionIteratorWithIndex.h>

#include <gtest/gtest.h>
#include <znzlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class VolumeReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    plainitk::registerFormats();  // the fixtures are written through them
    std::string folder = (fs::temp_directory_path() / "volume_reader_test-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    folder_ = folder;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string path(const std::string & name) const { return (folder_ / name).string(); }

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

  struct Geometry {
    float spacing[3];
    float origin[3];
    double direction[9];
    std::uint32_t size[3];
  };

  static Geometry readGeometry(const std::string & file) {
    Geometry g{};
    voxfetch::readVolumeGeometry(file.c_str(), g.spacing, g.origin, g.direction, g.size);
    return g;
  }

  static std::vector<std::int32_t> readVoxels(const std::string & file) {
    const Geometry g = readGeometry(file);
    std::vector<std::int32_t> voxels(std::size_t(g.size[0]) * g.size[1] * g.size[2], -1);
    voxfetch::readVolumeVoxels(file.c_str(), g.size, voxels.data());
    return voxels;
  }

  fs::path folder_;
};

auto ramp = [](long x, long y, long z) { return x + 4 * y + 12 * z; };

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
    EXPECT_NEAR(g.direction[k], direction[k / 3][k % 3], 1e-9) << "position " << k;
  }
  EXPECT_LT(g.direction[1], 0.0);                                        // row 0, column 1
  EXPECT_GT(g.direction[3], 0.0);                                        // row 1, column 0
  EXPECT_EQ(g.spacing[0], 0.1f);
  EXPECT_EQ(g.spacing[1], 0.25f);
  EXPECT_EQ(g.spacing[2], 3.0f);
}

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
  for (unsigned k : {2u, 5u, 6u, 7u}) {
    EXPECT_EQ(g.direction[k], 0.0) << "position " << k;
  }
  EXPECT_EQ(g.direction[8], 1.0);
  const std::vector<std::int32_t> voxels = readVoxels(file);
  ASSERT_EQ(voxels.size(), 15u);
  EXPECT_EQ(voxels[7], 7);
}

TEST_F(VolumeReaderTest, OtherPixelTypesAreConvertedByItk) {
  const std::string shorts = writeImage<short, 3>("shorts.nrrd", size3(3, 1, 1),
                                                  [](long x, long, long) { return -30000 + 30000 * x; });
  EXPECT_EQ(readVoxels(shorts), (std::vector<std::int32_t>{-30000, 0, 30000}));
  // Integers narrower than 32 bits are widened in the output buffer itself: both ends of
  // each type's range keep their value and sign.
  const auto ends = [](long low, long high) { return [=](long x, long, long) { return x == 0 ? low : high; }; };
  EXPECT_EQ(readVoxels(writeImage<char, 3>("chars.nrrd", size3(2, 1, 1), ends(-128, 127))),
            (std::vector<std::int32_t>{-128, 127}));
  EXPECT_EQ(readVoxels(writeImage<unsigned char, 3>("uchars.nrrd", size3(2, 1, 1), ends(0, 255))),
            (std::vector<std::int32_t>{0, 255}));
  EXPECT_EQ(readVoxels(writeImage<unsigned short, 3>("ushorts.nii", size3(2, 1, 1), ends(0, 65535))),
            (std::vector<std::int32_t>{0, 65535}));
  const std::string floats = writeImage<float, 3>("floats.mha", size3(3, 1, 1),
                                                  [](long x, long, long) { return -2.75f + 2.5f * x; });
  // ITK converts by a C++ cast: toward zero.
  EXPECT_EQ(readVoxels(floats), (std::vector<std::int32_t>{-2, 0, 2}));
}

TEST_F(VolumeReaderTest, CompressedNiftiIsReadFromItselfNotFromItsUncompressedNeighbour) {
  const std::string compressed = writeImage<short, 3>("twin.nii.gz", size3(2, 2, 2), [](long, long, long) { return 7; });
  writeImage<short, 3>("twin.nii", size3(2, 2, 2), [](long, long, long) { return 9; });
  // The reader makes its private link folder under the temporary folder; point that at a folder
  // of this test's own, so that other tests running alongside cannot be mistaken for a leftover.
  const fs::path privateTemp = path("tmp");
  fs::create_directory(privateTemp);
  {
    const test_support::TemporaryFolderSetting useOwnTemp(privateTemp);
    EXPECT_EQ(readVoxels(compressed), std::vector<std::int32_t>(8, 7));
  }
  EXPECT_EQ(readVoxels(path("twin.nii")), std::vector<std::int32_t>(8, 9));
  // The private link folder is gone after the read.
  EXPECT_TRUE(fs::is_empty(privateTemp));
}

TEST_F(VolumeReaderTest, FailuresLeaveTheBuffersUntouched) {
  for (const std::string & file : {std::string(""), path("missing.nii"), path("notes.txt")}) {
    SCOPED_TRACE(file);
    if (file == path("notes.txt")) {
      std::FILE * f = std::fopen(file.c_str(), "w");
      std::fputs("not an image", f);
      std::fclose(f);
    }
    Geometry g;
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

TEST_F(VolumeReaderTest, AFileThatChangedSizeIsRefusedBeforeAnyVoxelIsWritten) {
  const std::string file = writeImage<short, 3>("grows.nii", size3(2, 2, 2), ramp);
  const Geometry g = readGeometry(file);
  writeImage<short, 3>("grows.nii", size3(4, 4, 4), ramp);
  std::vector<std::int32_t> voxels(8, -1);
  EXPECT_THROW(voxfetch::readVolumeVoxels(file.c_str(), g.size, voxels.data()), voxfetch::VolumeChangedError);
  EXPECT_EQ(voxels, std::vector<std::int32_t>(8, -1));
}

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
  ASSERT_NE(at, std::string::npos) << from << " not in " << file;
  setFileBytes(file, bytes.replace(at, from.size(), to));
}

void setNiftiDims(const std::string & file, std::vector<std::int16_t> dims) {
  std::string bytes = fileBytes(file);
  dims.insert(dims.begin(), static_cast<std::int16_t>(dims.size()));
  bytes.replace(40, 2 * dims.size(), reinterpret_cast<const char *>(dims.data()), 2 * dims.size());
  setFileBytes(file, bytes);
}

void gzipFile(const std::string & from, const std::string & to) {
  const std::string bytes = fileBytes(from);
  znzFile out = znzopen(to.c_str(), "wb", 1);
  ASSERT_NE(out, nullptr);
  znzwrite(bytes.data(), 1, bytes.size(), out);
  znzclose(out);
}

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

TEST_F(VolumeReaderTest, HighlyCompressedVolumesAreNotMistakenForShortFiles) {
  // 128³ zero shorts (4 MB) squeeze into a few kB of gzip, near deflate's limit of 1032:1.
  const std::string file = writeImage<short, 3>("zeros.nii.gz", size3(128, 128, 128), [](long, long, long) { return 0; });
  ASSERT_LT(fs::file_size(file), 8000u);
  EXPECT_EQ(readVoxels(file), std::vector<std::int32_t>(128 * 128 * 128, 0));
}

}  // namespace
