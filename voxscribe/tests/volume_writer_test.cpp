/*
 * Writes tiny float volumes through voxscribe::writeVolume into a scratch folder and judges the
 * outcome from the disk. Successful writes are checked by reading the file again, either through
 * plain ITK for voxels and geometry or as raw bytes where ITK's reader would alter values. Refused
 * writes are checked by the exception type, and in two tests also by what the folder holds
 * afterwards. The fixture supplies the folder, the reader and neutral geometry, so a test spells
 * out just the inputs it is about.
 */
#include "volume_writer.hpp"

#include "plain_itk.hpp"
#include "scratch_folder_test.hpp"

#include <itkImage.h>
#include <itkImageFileReader.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using FloatImage = itk::Image<float, 3>;

class VolumeWriterTest : public test_support::ScratchFolderTest {
protected:
  VolumeWriterTest() : ScratchFolderTest("volume_writer_test") {}
  void SetUp() override {
    plainitk::registerFormats();  // files are read back by plain ITK
    ScratchFolderTest::SetUp();
  }


  // Update() runs the read at once, so an unreadable file throws here and not at the first pixel
  // access. The returned smart pointer keeps the image alive after the local reader is gone.
  static FloatImage::Pointer readBack(const std::string & file) {
    auto reader = itk::ImageFileReader<FloatImage>::New();
    reader->SetFileName(file);
    reader->Update();
    return reader->GetOutput();
  }

  static itk::Matrix<double, 3, 3> identity() {
    itk::Matrix<double, 3, 3> m;
    m.SetIdentity();
    return m;
  }

  // Valid geometry for the tests that vary something else: a GeometryError then comes from the one
  // argument a test has spoiled.
  const float unitSpacing_[3] = {1, 1, 1};
  const float zeroOrigin_[3] = {0, 0, 0};
};

// Three different dimensions and a direction matrix that is not symmetric make a swapped axis or a
// transposed matrix show up as a mismatch.
TEST_F(VolumeWriterTest, RampAndGeometryReadBackInEveryFormat) {
  std::vector<float> ramp(24);
  for (int k = 0; k < 24; ++k) ramp[k] = static_cast<float>(k);
  const std::size_t dims[3] = {4, 3, 2};
  // These spacings and the origin below are exact in binary, so they survive float storage and can
  // be compared as doubles.
  const float spacing[3] = {0.5f, 0.5f, 2.0f};
  const float origin[3] = {-10.0f, 0.0f, 5.25f};
  // Column j holds the physical direction of image axis j.
  itk::Matrix<double, 3, 3> direction;  // image x along physical y, y along z, z along x
  direction.Fill(0);
  direction[1][0] = 1;
  direction[2][1] = 1;
  direction[0][2] = 1;

  for (const char * name : {"ramp.nii", "ramp.nii.gz", "ramp.nrrd", "ramp.mha"}) {
    SCOPED_TRACE(name);
    voxscribe::writeVolume(ramp.data(), dims, spacing, origin, direction, path(name).c_str());
    const FloatImage::Pointer image = readBack(path(name));
    const auto size = image->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], 4u);
    EXPECT_EQ(size[1], 3u);
    EXPECT_EQ(size[2], 2u);
    // The ramp stores x + 4y + 12z at (x, y, z), x running fastest: the last voxel (3, 2, 1) holds
    // 3 + 8 + 12 = 23, and (1, 0, 1) below holds 1 + 12 = 13.
    EXPECT_EQ(image->GetPixel({{3, 2, 1}}), 3 + 4 * 2 + 12 * 1);
    EXPECT_EQ(image->GetPixel({{1, 0, 1}}), 13);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(image->GetSpacing()[i], spacing[i]);
      EXPECT_DOUBLE_EQ(image->GetOrigin()[i], origin[i]);
      for (unsigned j = 0; j < 3; ++j) {
        // A tolerance is needed because NIfTI can keep the rotation as single-precision quaternion
        // parameters.
        EXPECT_NEAR(image->GetDirection()[i][j], direction[i][j], 1e-6) << i << "," << j;
      }
    }
  }
}

TEST_F(VolumeWriterTest, VoxelsPassBitForBitAndTheHostArrayIsOnlyRead) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f,
                            std::numeric_limits<float>::denorm_min(), 0.1f};
  std::vector<float> voxels(std::begin(specials), std::end(specials));
  const std::vector<float> original = voxels;
  const std::size_t dims[3] = {voxels.size(), 1, 1};
  voxscribe::writeVolume(voxels.data(), dims, unitSpacing_, zeroOrigin_, identity(), path("specials.nii").c_str());

  // Bytes are compared because == would reject an unchanged NaN and accept -0 turned into +0.
  EXPECT_EQ(std::memcmp(voxels.data(), original.data(), voxels.size() * sizeof(float)), 0);
  // The file's own bytes (ITK's NIfTI reader would apply the scaling, turning -0 into +0).
  std::ifstream file(path("specials.nii"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A single-file NIfTI-1 has a 348-byte header and 4 extension bytes before the voxels.
  const std::size_t voxelOffset = 352;
  // Six floats make 352 + 24 = 376 bytes. This has to be an ASSERT: a shorter file would let the
  // comparison below read past the buffer.
  ASSERT_EQ(bytes.size(), voxelOffset + sizeof specials);
  EXPECT_EQ(std::memcmp(bytes.data() + voxelOffset, specials, sizeof specials), 0);
}

TEST_F(VolumeWriterTest, BadGeometryIsRefusedBeforeAnyFileExists) {
  const float voxels[8] = {};
  const std::size_t dims[3] = {2, 2, 2};
  const float zeroSpacing[3] = {1, 0, 1};
  EXPECT_THROW(voxscribe::writeVolume(voxels, dims, zeroSpacing, zeroOrigin_, identity(), path("a.nii").c_str()),
               voxscribe::GeometryError);
  itk::Matrix<double, 3, 3> singular = identity();
  // A zero on the diagonal makes the determinant 0, so the matrix has no inverse.
  singular[2][2] = 0;
  EXPECT_THROW(voxscribe::writeVolume(voxels, dims, unitSpacing_, zeroOrigin_, singular, path("b.nii").c_str()),
               voxscribe::GeometryError);
  // Non-finite geometry would reach a matrix inversion that aborts the process.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float nanSpacing[3] = {nan, 1, 1};
  const float infOrigin[3] = {0, inf, 0};
  // 3e38 still fits a float (the maximum is about 3.4e38), but times 1e308 it exceeds the double
  // range of about 1.8e308.
  const float hugeSpacing[3] = {3e38f, 3e38f, 3e38f};
  itk::Matrix<double, 3, 3> nanDirection = identity();
  nanDirection[1][0] = std::nan("");
  const struct {
    const float * spacing;
    const float * origin;
    itk::Matrix<double, 3, 3> direction;
  } nonFinite[] = {{nanSpacing, zeroOrigin_, identity()},
                   {unitSpacing_, infOrigin, identity()},
                   {unitSpacing_, zeroOrigin_, nanDirection},
                   {hugeSpacing, zeroOrigin_, identity() * 1e308}};  // finite parts, infinite product
  for (const auto & geometry : nonFinite) {
    EXPECT_THROW(voxscribe::writeVolume(voxels, dims, geometry.spacing, geometry.origin, geometry.direction,
                                        path("c.nii").c_str()),
                 voxscribe::GeometryError);
  }
  // One check covers all the refusals above, since a file left by any of them would still be here.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(VolumeWriterTest, AFailedWriteLeavesNoNewFileAndKeepsTheOldOne) {
  const float voxels[8] = {};
  const std::size_t dims[3] = {2, 2, 2};
  {
    // The inner block closes the stream, so the text is on disk before the write is tried.
    std::ofstream existing(path("slice.png"));
    existing << "keep me";
  }
  // The geometry is valid; the write fails because PNG cannot hold float voxels.
  EXPECT_THROW(voxscribe::writeVolume(voxels, dims, unitSpacing_, zeroOrigin_, identity(), path("slice.png").c_str()),
               itk::ExceptionObject);
  std::ifstream kept(path("slice.png"));
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
  // The old file is the sole entry, so no temporary file or folder stays behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(VolumeWriterTest, NamesNoFormatCanServeFailWithItksException) {
  const float voxels[8] = {};
  const std::size_t dims[3] = {2, 2, 2};
  for (const std::string & name : {std::string(), path("volume.unknown"), path("slice.png"),
                                   path("no-such-folder/volume.nii")}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(voxscribe::writeVolume(voxels, dims, unitSpacing_, zeroOrigin_, identity(), name.c_str()),
                 itk::ExceptionObject);
  }
}

}  // namespace
