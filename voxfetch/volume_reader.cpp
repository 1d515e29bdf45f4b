#include "volume_reader.hpp"

#include "isolated_dicom_io.hpp"
#include "header_guards.hpp"
#include "stored_size.hpp"

#include "name_suffix.hpp"
#include "private_folder.hpp"

#include <itkBMPImageIO.h>
#include <itkBioRadImageIO.h>
#include <itkBruker2dseqImageIO.h>
#include <itkGE4ImageIO.h>
#include <itkGE5ImageIO.h>
#include <itkGiplImageIO.h>
#include <itkHDF5ImageIO.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkJPEG2000ImageIO.h>
#include <itkJPEGImageIO.h>
#include <itkLSMImageIO.h>
#include <itkMINCImageIO.h>
#include <itkMRCImageIO.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>
#include <itkPNGImageIO.h>
#include <itkStimulateImageIO.h>
#include <itkTIFFImageIO.h>
#include <itkVTKImageIO.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace voxfetch {
namespace {

using names::endsWithNoCase;

using VolumeImage = itk::Image<int, 3>;
static_assert(sizeof(int) == sizeof(std::int32_t), "voxels are handed out as 32-bit integers");

// ---------------------------------------------------------------------------------------
// The name handed to ITK: absolute, because some of ITK's IOs find a data file by joining
// the header's folder and the data file's name ("" + "/" + "a.sdt" for a bare "a.spr").
// ITK's NIfTI code takes the voxels of "x.nii.gz" from "x.nii" when that file lies
// beside it. Such a file is read through a link in a private folder, where it has no
// neighbours.
class ReadablePath {
public:
  explicit ReadablePath(const char * fileName) : path_(fileName) {
    namespace fs = std::filesystem;
    if (!path_.empty()) {
      path_ = fs::absolute(path_).string();
    }
    if (!endsWithNoCase(path_, ".nii.gz")) {
      return;
    }
    const std::string base = path_.substr(0, path_.size() - 7);
    std::error_code ignored;
    if (!fs::exists(base + ".nii", ignored) && !fs::exists(base + ".NII", ignored)) {
      return;
    }
    folder_ = folders::makePrivateFolder(fs::temp_directory_path(), "voxfetch-");
    if (folder_.empty()) {
      throw std::system_error(errno, std::generic_category(), "voxfetch: cannot create a temporary folder");
    }
    const fs::path link = fs::path(folder_) / ("volume" + path_.substr(path_.size() - 7));
    fs::create_symlink(path_, link);
    path_ = link.string();
  }
  ReadablePath(const ReadablePath &) = delete;
  ReadablePath & operator=(const ReadablePath &) = delete;
  ~ReadablePath() {
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  const char * c_str() const { return path_.c_str(); }

private:
  std::string path_;
  std::string folder_;
};

// ---------------------------------------------------------------------------------------
// A module prints nothing, but some of ITK's IOs print warnings about valid files (the NIfTI
// IO calls every Analyze file deprecated). ITK's switch for them is process-wide: it is off
// while voxfetch reads, and set back as it was afterwards.
class QuietItkWarnings {
public:
  QuietItkWarnings() : shown_(itk::Object::GetGlobalWarningDisplay()) { itk::Object::GlobalWarningDisplayOff(); }
  QuietItkWarnings(const QuietItkWarnings &) = delete;
  QuietItkWarnings & operator=(const QuietItkWarnings &) = delete;
  ~QuietItkWarnings() { itk::Object::SetGlobalWarningDisplay(shown_); }

private:
  bool shown_;
};

// ---------------------------------------------------------------------------------------
// A reader that decodes straight into a buffer its caller owns (the host array), so the
// voxels are neither held twice nor copied. The output image imports the buffer just
// before the reader allocates; ITK keeps an imported buffer that is large enough.
template <typename Pixel>
class ReaderIntoBuffer : public itk::ImageFileReader<itk::Image<Pixel, 3>> {
public:
  ITK_DISALLOW_COPY_AND_MOVE(ReaderIntoBuffer);
  using Self = ReaderIntoBuffer;
  using Superclass = itk::ImageFileReader<itk::Image<Pixel, 3>>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void SetDestination(Pixel * buffer, std::size_t count) {
    destination_ = buffer;
    count_ = count;
  }

protected:
  ReaderIntoBuffer() = default;
  ~ReaderIntoBuffer() override = default;

  void AllocateOutputs() override {
    // This reader has read the header once more: a file written in place meanwhile
    // could now claim more voxels than the buffer holds.
    if (this->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels() != count_) {
      throw VolumeChangedError(__FILE__, __LINE__, "The file's size changed while it was being read.", ITK_LOCATION);
    }
    // The container does not own the buffer: the host frees it.
    this->GetOutput()->GetPixelContainer()->SetImportPointer(destination_, count_, false);
    Superclass::AllocateOutputs();
  }

private:
  Pixel * destination_ = nullptr;
  std::size_t count_ = 0;
};

// Decodes the voxels with a reader of `Pixel`, into the front of `voxels` (an array of
// `count` 32-bit integers, so large enough for them) when Pixel is narrower. Fails as
// ITK's reader does, or when ITK did not keep the buffer.
template <typename Pixel>
void decodeInto(itk::ImageIOBase * io, const char * fileName, const itk::ImageRegion<3> & region, std::int32_t * voxels) {
  const auto reader = ReaderIntoBuffer<Pixel>::New();
  reader->SetImageIO(io);
  reader->SetFileName(fileName);
  reader->SetDestination(reinterpret_cast<Pixel *>(voxels), region.GetNumberOfPixels());
  reader->GetOutput()->SetRequestedRegion(region);
  reader->Update();
  // Had ITK not kept the buffer, the voxels would be in an image of its own.
  if (reader->GetOutput()->GetBufferPointer() != reinterpret_cast<Pixel *>(voxels)) {
    throw VolumeChangedError(__FILE__, __LINE__, "The file's voxels could not be decoded in place.", ITK_LOCATION);
  }
}

// Integers narrower than 32 bits: decoded as the file stores them, then widened in place
// from the last voxel back (voxel i's four bytes cover only narrow voxels i and up), so
// that ITK needs no conversion buffer of the file's size beside the host array.
template <typename Pixel>
void decodeWidened(itk::ImageIOBase * io, const char * fileName, const itk::ImageRegion<3> & region,
                   std::int32_t * voxels) {
  static_assert(sizeof(Pixel) < sizeof(std::int32_t), "only narrower voxels can be widened in place");
  decodeInto<Pixel>(io, fileName, region, voxels);
  const auto * bytes = reinterpret_cast<const unsigned char *>(voxels);
  for (std::size_t i = region.GetNumberOfPixels(); i-- > 0;) {
    Pixel narrow;
    std::memcpy(&narrow, bytes + i * sizeof(Pixel), sizeof(Pixel));  // the bytes may alias voxels[i]
    voxels[i] = static_cast<std::int32_t>(narrow);
  }
}

// ITK converts the other pixel types into int32 itself, through a buffer of its own.
void decodeVoxels(itk::ImageIOBase * io, const char * fileName, const itk::ImageRegion<3> & region,
                  std::int32_t * voxels) {
  using Component = itk::IOComponentEnum;
  if (io->GetNumberOfComponents() == 1) {
    switch (io->GetComponentType()) {
      case Component::CHAR: return decodeWidened<char>(io, fileName, region, voxels);
      case Component::UCHAR: return decodeWidened<unsigned char>(io, fileName, region, voxels);
      case Component::SHORT: return decodeWidened<short>(io, fileName, region, voxels);
      case Component::USHORT: return decodeWidened<unsigned short>(io, fileName, region, voxels);
      default: break;
    }
  }
  decodeInto<int>(io, fileName, region, voxels);
}

}  // namespace

// In the order that decides which IO reads a file. First the formats voxfetch has always
// read, in their order (ITK's NIfTI IO reads Analyze files too, and GDCM all DICOM, in a
// program of its own: isolated_dicom_io.hpp), then every further reader that this ITK
// build offers on its own, so that every file voxscribe writes reads back (HDF5 and MRC
// among them).
const itkformats::FormatList & readerFormats() {
  using itkformats::makeImageIO;
  static const itkformats::FormatList formats{
    makeImageIO<itk::BioRadImageIO>,   makeImageIO<IsolatedDicomImageIO>,  makeImageIO<itk::MetaImageIO>,
    makeImageIO<itk::PNGImageIO>,      makeImageIO<itk::VTKImageIO>,       makeImageIO<itk::GiplImageIO>,
    makeImageIO<itk::LSMImageIO>,      makeImageIO<itk::NiftiImageIO>,     makeImageIO<itk::StimulateImageIO>,
    makeImageIO<itk::JPEGImageIO>,     makeImageIO<itk::TIFFImageIO>,      makeImageIO<itk::NrrdImageIO>,
    makeImageIO<itk::BMPImageIO>,      makeImageIO<itk::HDF5ImageIO>,      makeImageIO<itk::MRCImageIO>,
    makeImageIO<itk::MINCImageIO>,     makeImageIO<itk::JPEG2000ImageIO>,  makeImageIO<itk::GE4ImageIO>,
    makeImageIO<itk::GE5ImageIO>,      makeImageIO<itk::Bruker2dseqImageIO>,
  };
  return formats;
}

namespace {

// A reader that has read the file's header (no voxel is decoded), after the checks of
// headers that would hang ITK or abort the process inside it. Both passes start here.
itk::ImageFileReader<VolumeImage>::Pointer headerReader(const char * path) {
  detail::refuseUnsafeMetaImageHeader(path);
  detail::refuseUnboundedVtkHeader(path);
  const auto reader = itk::ImageFileReader<VolumeImage>::New();
  reader->SetFileName(path);
  reader->SetImageIO(detail::readFiniteHeader(path));
  reader->UpdateOutputInformation();
  return reader;
}

}  // namespace

void readVolumeGeometry(const char * fileName, float spacing[3], float origin[3], double direction[9],
                        std::uint32_t size[3]) {
  const QuietItkWarnings quiet;
  const ReadablePath path(fileName);
  const auto reader = headerReader(path.c_str());
  detail::refuseImpossibleSize(*reader->GetImageIO(), path.c_str());
  const VolumeImage::Pointer image = reader->GetOutput();

  const auto & regionSize = image->GetLargestPossibleRegion().GetSize();
  for (unsigned i = 0; i < 3; ++i) {
    size[i] = static_cast<std::uint32_t>(regionSize[i]);
    origin[i] = static_cast<float>(image->GetOrigin()[i]);
    spacing[i] = static_cast<float>(image->GetSpacing()[i]);
  }
  const auto & matrix = image->GetDirection();
  for (unsigned k = 0; k < 9; ++k) {
    direction[k] = matrix[k / 3][k % 3];
  }
}

void readVolumeVoxels(const char * fileName, const std::uint32_t expectedSize[3], std::int32_t * voxels) {
  const QuietItkWarnings quiet;
  const ReadablePath path(fileName);
  const auto reader = headerReader(path.c_str());  // checked again: the file may have changed

  const VolumeImage::RegionType region = reader->GetOutput()->GetLargestPossibleRegion();
  for (unsigned i = 0; i < 3; ++i) {
    if (region.GetSize()[i] != expectedSize[i]) {
      throw VolumeChangedError(__FILE__, __LINE__,
                               "The file's size changed while it was being read; read it again.", ITK_LOCATION);
    }
  }
  const std::size_t count = region.GetNumberOfPixels();
  if (count == 0) {
    return;
  }
  std::future<void> lengthCheck = detail::checkInflatedLength(*reader->GetImageIO(), path.c_str());
  decodeVoxels(reader->GetImageIO(), path.c_str(), region, voxels);
  if (lengthCheck.valid()) {
    lengthCheck.get();
  }
}

}  // namespace voxfetch
