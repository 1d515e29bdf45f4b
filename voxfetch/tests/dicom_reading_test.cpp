// DICOM files read through the DICOM reader program, against plain ITK reading the same
// file in this process (plain_itk.hpp; GDCM serves DICOM there).
// The sample files are pydicom's (Debian's python3-pydicom); the cases that need them are
// skipped without it.
#include "isolated_dicom_io.hpp"
#include "plain_itk.hpp"
#include "scratch_folder_test.hpp"
#include "volume_reader.hpp"

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionConstIterator.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using VolumeImage = itk::Image<int, 3>;

const fs::path kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

struct Volume {
  float spacing[3] = {};
  float origin[3] = {};
  double direction[9] = {};
  std::uint32_t size[3] = {};
  std::vector<std::int32_t> voxels;
};

Volume fetch(const std::string & file) {
  Volume v;
  voxfetch::readVolumeGeometry(file.c_str(), v.spacing, v.origin, v.direction, v.size);
  v.voxels.assign(std::size_t(v.size[0]) * v.size[1] * v.size[2], -7);
  voxfetch::readVolumeVoxels(file.c_str(), v.size, v.voxels.data());
  return v;
}

// What ITK's reader makes of the file with the IO given, in the same buffers.
Volume readWith(const std::string & file, itk::ImageIOBase * io) {
  const auto reader = itk::ImageFileReader<VolumeImage>::New();
  reader->SetImageIO(io);
  reader->SetFileName(file);
  reader->Update();
  const VolumeImage * image = reader->GetOutput();
  Volume v;
  for (unsigned i = 0; i < 3; ++i) {
    v.size[i] = static_cast<std::uint32_t>(image->GetLargestPossibleRegion().GetSize()[i]);
    v.spacing[i] = static_cast<float>(image->GetSpacing()[i]);
    v.origin[i] = static_cast<float>(image->GetOrigin()[i]);
  }
  for (unsigned k = 0; k < 9; ++k) {
    v.direction[k] = image->GetDirection()[k / 3][k % 3];
  }
  for (itk::ImageRegionConstIterator<VolumeImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it) {
    v.voxels.push_back(it.Get());
  }
  return v;
}

// What plain ITK makes of the file, in the same buffers (spacing and origin rounded to
// single precision, as voxfetch hands them out).
Volume plainItk(const std::string & file) {
  const plainitk::Volume plain = plainitk::read(file);
  Volume v;
  for (unsigned i = 0; i < 3; ++i) {
    v.size[i] = plain.size[i];
    v.spacing[i] = static_cast<float>(plain.spacing[i]);
    v.origin[i] = static_cast<float>(plain.origin[i]);
  }
  std::copy_n(plain.direction, 9, v.direction);
  v.voxels = plain.voxels;
  return v;
}

void expectSameBits(const Volume & got, const Volume & expected) {
  EXPECT_EQ(0, std::memcmp(got.size, expected.size, sizeof got.size));
  EXPECT_EQ(0, std::memcmp(got.spacing, expected.spacing, sizeof got.spacing));
  EXPECT_EQ(0, std::memcmp(got.origin, expected.origin, sizeof got.origin));
  EXPECT_EQ(0, std::memcmp(got.direction, expected.direction, sizeof got.direction));
  EXPECT_TRUE(got.voxels == expected.voxels);
}

class DicomReadingTest : public test_support::ScratchFolderTest {
protected:
  DicomReadingTest() : ScratchFolderTest("dicom_reading_test") {}
  void SetUp() override {
    plainitk::registerFormats();
    ScratchFolderTest::SetUp();
  }

  static void requireSamples() {
    if (!fs::is_directory(kSamples)) {
      GTEST_SKIP() << "pydicom's sample files are not installed (python3-pydicom)";
    }
  }
};

TEST_F(DicomReadingTest, ValidFilesReadAsPlainItkReadsThem) {
  requireSamples();
  // Transfer syntaxes (implicit, explicit little and big endian, deflate, RLE, JPEG
  // baseline, extended and lossless, JPEG-LS, JPEG 2000), rescaled CT, multi-frame,
  // colour and 16- and 32-bit multi-frame colour, a file cut short in its voxels.
  for (const char * name :
       {"CT_small.dcm", "MR_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm", "MR_small_expb.dcm",
        "MR_small_padded.dcm", "MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm",
        "MR_truncated.dcm", "ExplVR_BigEnd.dcm", "image_dfl.dcm", "JPEG-lossy.dcm", "JPGExtended.dcm",
        "JPEG2000.dcm", "693_J2KI.dcm", "J2K_pixelrep_mismatch.dcm", "liver_1frame.dcm", "rtdose.dcm",
        "rtdose_expb.dcm", "rtdose_rle.dcm", "badVR.dcm", "SC_rgb_jpeg_dcmtk.dcm", "SC_rgb_rle_2frame.dcm",
        "SC_rgb_rle_16bit_2frame.dcm", "SC_rgb_rle_32bit_2frame.dcm", "SC_ybr_full_422_uncompressed.dcm",
        "SC_rgb_small_odd.dcm", "SC_rgb_small_odd_jpeg.dcm", "SC_rgb_dcmtk_+eb+cy+n2.dcm", "GDCMJ2K_TextGBR.dcm",
        // No extension, and oblique: known by their content alone.
        "dicomdirtests/77654033/CT2/17106", "dicomdirtests/98892003/MR700/4528"}) {
    SCOPED_TRACE(name);
    const std::string file = (kSamples / name).string();
    expectSameBits(fetch(file), plainItk(file));
  }
}

TEST_F(DicomReadingTest, FilesThatStopGdcmFailAndTheCallerLives) {
  requireSamples();
  // GDCM's assertions end its process on these (plain ITK in this process would end it).
  for (const char * name :
       {"rtdose_1frame.dcm", "rtdose_expb_1frame.dcm", "rtdose_rle_1frame.dcm", "dicomdirtests/DICOMDIR-nooffset"}) {
    SCOPED_TRACE(name);
    const std::string file = (kSamples / name).string();
    Volume v;
    std::fill_n(v.size, 3, 99u);
    try {
      voxfetch::readVolumeGeometry(file.c_str(), v.spacing, v.origin, v.direction, v.size);
      ADD_FAILURE() << "read";
    } catch (const itk::ExceptionObject & e) {
      EXPECT_NE(std::string(e.GetDescription()).find("damaged"), std::string::npos) << e.GetDescription();
    }
    EXPECT_EQ(v.size[0], 99u);
  }
}

TEST_F(DicomReadingTest, FilesThatGdcmRefusesAreRefusedAsPlainItkRefusesThem) {
  requireSamples();
  // DICOM without an image, or without the file meta information. (GDCM refuses
  // JPEG2000-embedded-sequence-delimiter.dcm too, but leaks while doing so in this process.)
  for (const char * name : {"no_meta.dcm", "rtplan.dcm", "rtstruct.dcm", "waveform_ecg.dcm", "ExplVR_LitEndNoMeta.dcm",
                            "dicomdirtests/DICOMDIR"}) {
    SCOPED_TRACE(name);
    const std::string file = (kSamples / name).string();
    EXPECT_THROW(plainItk(file), itk::ExceptionObject);
    EXPECT_THROW(fetch(file), itk::ExceptionObject);
  }
}

TEST_F(DicomReadingTest, TheIoServesPlainItkReadersAsGdcmsIoDoes) {
  requireSamples();
  const std::string file = (kSamples / "rtdose.dcm").string();
  const auto io = voxfetch::IsolatedDicomImageIO::New();
  ASSERT_TRUE(io->CanReadFile(file.c_str()));
  const Volume expected = plainItk(file);
  expectSameBits(readWith(file, io), expected);
  expectSameBits(readWith(file, itk::GDCMImageIO::New()), expected);
  // Once more with the same IO: the program that answered is used up and is asked again.
  expectSameBits(readWith(file, io), expected);
  EXPECT_FALSE(io->CanWriteFile(path("out.dcm").c_str()));

  // Asked again for the voxels of a file that has changed since its header was read.
  const std::string changing = path("changing.dcm");
  fs::copy_file(file, changing);
  io->SetFileName(changing);
  io->ReadImageInformation();
  std::vector<char> buffer(io->GetImageSizeInBytes());
  io->Read(buffer.data());
  fs::copy_file(kSamples / "MR_small.dcm", changing, fs::copy_options::overwrite_existing);
  EXPECT_THROW(io->Read(buffer.data()), voxfetch::VolumeChangedError);
}

TEST_F(DicomReadingTest, AFileThatChangedBetweenThePassesIsRefused) {
  requireSamples();
  const std::string file = path("changing.dcm");
  fs::copy_file(kSamples / "MR_small.dcm", file);
  Volume v;
  voxfetch::readVolumeGeometry(file.c_str(), v.spacing, v.origin, v.direction, v.size);
  fs::copy_file(kSamples / "rtdose.dcm", file, fs::copy_options::overwrite_existing);
  std::vector<std::int32_t> voxels(64 * 64, -7);
  EXPECT_THROW(voxfetch::readVolumeVoxels(file.c_str(), v.size, voxels.data()), voxfetch::VolumeChangedError);
  EXPECT_EQ(voxels, std::vector<std::int32_t>(64 * 64, -7));
}

TEST_F(DicomReadingTest, ANameOfTheCallersOwnDescriptorReadsTheCallersFile) {
  requireSamples();
  const std::string file = (kSamples / "MR_small.dcm").string();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Volume read = fetch("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  expectSameBits(read, plainItk(file));
}

TEST_F(DicomReadingTest, OnlyFilesThatItkWouldHandToGdcmStartTheProgram) {
  const auto write = [&](const std::string & name, const std::string & bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  };
  const std::string zeros(200, '\0');
  std::string preamble = zeros;
  preamble.replace(128, 4, "DICM");
  std::string bare = zeros;
  bare.replace(0, 4, std::string("\x08\x00\x05\x00", 4));
  std::string meta = zeros;
  meta.replace(0, 2, std::string("\x02\x00", 2));
  std::string signatureFirst = zeros;
  signatureFirst.replace(0, 4, "DICM");
  EXPECT_TRUE(voxfetch::detail::gdcmMightReadFile(write("preamble", preamble)));
  EXPECT_TRUE(voxfetch::detail::gdcmMightReadFile(write("bare", bare)));
  EXPECT_TRUE(voxfetch::detail::gdcmMightReadFile(write("meta", meta)));
  EXPECT_TRUE(voxfetch::detail::gdcmMightReadFile(write("signature-first", signatureFirst)));
  // ITK's own look needs the 4 bytes at 128.
  EXPECT_FALSE(voxfetch::detail::gdcmMightReadFile(write("short", preamble.substr(0, 131))));
  EXPECT_FALSE(voxfetch::detail::gdcmMightReadFile(write("zeros", zeros)));
  EXPECT_FALSE(voxfetch::detail::gdcmMightReadFile(path("missing")));
  EXPECT_FALSE(voxfetch::detail::gdcmMightReadFile(folder_.string()));

  // The files of the other formats, as plain ITK writes them, never do.
  using Small = itk::Image<unsigned char, 3>;
  const auto image = Small::New();
  image->SetRegions(itk::Size<3>{{12, 11, 3}});
  image->Allocate();
  image->FillBuffer(8);
  for (const char * name : {"v.nii", "v.nii.gz", "v.hdr", "v.nrrd", "v.nhdr", "v.mha", "v.mhd", "v.vtk", "v.gipl",
                            "v.tif", "v.lsm", "v.spr"}) {
    SCOPED_TRACE(name);
    const auto writer = itk::ImageFileWriter<Small>::New();
    writer->SetInput(image);
    writer->SetFileName(path(name));
    writer->Update();
    EXPECT_FALSE(voxfetch::detail::gdcmMightReadFile(path(name)));
  }
}

}  // namespace
