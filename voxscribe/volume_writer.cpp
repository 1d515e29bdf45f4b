#include "volume_writer.hpp"

#include "image_formats.hpp"

#include <itkBMPImageIO.h>
#include <itkBioRadImageIO.h>
#include <itkGDCMImageIO.h>
#include <itkGE4ImageIO.h>
#include <itkGE5ImageIO.h>
#include <itkGiplImageIO.h>
#include <itkHDF5ImageIO.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkJPEGImageIO.h>
#include <itkLSMImageIO.h>
#include <itkMRCImageIO.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>
#include <itkPNGImageIO.h>
#include <itkStimulateImageIO.h>
#include <itkTIFFImageIO.h>
#include <itkVTKImageIO.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace voxscribe {
namespace {

using VolumeImage = itk::Image<float, 3>;

// Formats, in the order that decides which IO writes a file name. The IOs of GE4 and GE5
// write nothing.
const itkformats::FormatList writerFormats{
  itkformats::makeImageIO<itk::NiftiImageIO>,  itkformats::makeImageIO<itk::NrrdImageIO>,
  itkformats::makeImageIO<itk::GiplImageIO>,   itkformats::makeImageIO<itk::HDF5ImageIO>,
  itkformats::makeImageIO<itk::JPEGImageIO>,   itkformats::makeImageIO<itk::GDCMImageIO>,
  itkformats::makeImageIO<itk::BMPImageIO>,    itkformats::makeImageIO<itk::LSMImageIO>,
  itkformats::makeImageIO<itk::PNGImageIO>,    itkformats::makeImageIO<itk::TIFFImageIO>,
  itkformats::makeImageIO<itk::VTKImageIO>,    itkformats::makeImageIO<itk::StimulateImageIO>,
  itkformats::makeImageIO<itk::BioRadImageIO>, itkformats::makeImageIO<itk::MetaImageIO>,
  itkformats::makeImageIO<itk::MRCImageIO>,    itkformats::makeImageIO<itk::GE4ImageIO>,
  itkformats::makeImageIO<itk::GE5ImageIO>,
};

// The IO of the first format that can write the file name. ITK's writer, left to choose,
// would ask the process-wide registry, which holds whatever other modules put there.
itk::ImageIOBase::Pointer writerIO(const char * fileName) {
  const itk::ImageIOBase::Pointer io = itkformats::ioForWriting(writerFormats, fileName);
  if (!io) {
    const std::string message = std::string("No format that voxscribe writes takes the file name '") + fileName +
                                "'; its extension chooses the format (.nii, .nrrd, .mha, ...).";
    throw itk::ImageFileWriterException(__FILE__, __LINE__, message.c_str(), ITK_LOCATION);
  }
  return io;
}

// An image over the caller's voxels. ITK's writer never changes its input, so the host
// array is wrapped instead of copied; the image does not own (or free) it.
VolumeImage::Pointer wrapVoxels(const float * voxels, const std::size_t dimensions[3]) {
  VolumeImage::SizeType size;
  for (unsigned k = 0; k < 3; ++k) {
    size[k] = dimensions[k];
  }
  const VolumeImage::RegionType region(size);
  const auto image = VolumeImage::New();
  image->SetRegions(region);
  image->GetPixelContainer()->SetImportPointer(const_cast<float *>(voxels), region.GetNumberOfPixels(), false);
  return image;
}

// ITK inverts direction × diag(spacing) whenever either is set, and VNL, which does the
// inverting, aborts the whole process on a matrix holding NaN or infinity: such a geometry
// is refused before ITK sees it.
void refuseNonFiniteGeometry(const float spacing[3], const float origin[3],
                             const itk::Matrix<double, 3, 3> & direction) {
  bool finite = true;
  for (unsigned i = 0; i < 3; ++i) {
    finite = finite && std::isfinite(origin[i]);
    for (unsigned j = 0; j < 3; ++j) {
      finite = finite && std::isfinite(direction[i][j] * static_cast<double>(spacing[j]));
    }
  }
  if (!finite) {
    throw GeometryError(__FILE__, __LINE__,
                        "The spacing, origin and direction must be finite numbers (and so must the direction "
                        "scaled by the spacing).",
                        ITK_LOCATION);
  }
}

void setGeometry(VolumeImage & image, const float spacing[3], const float origin[3],
                 const itk::Matrix<double, 3, 3> & direction) {
  refuseNonFiniteGeometry(spacing, origin, direction);
  try {
    image.SetSpacing(spacing);
    image.SetOrigin(origin);
    image.SetDirection(direction);
  } catch (const itk::ExceptionObject & e) {
    throw GeometryError(e.GetFile(), e.GetLine(), e.GetDescription(), e.GetLocation());
  }
}

// ---------------------------------------------------------------------------------------
// Where the writer writes. A failed write must neither leave a new file behind nor damage
// an existing file of the same name, and some of ITK's IOs (NIfTI among them) report
// success when they could not open their file. So a single-file format is written to a
// fresh temporary name in the same folder, checked, and renamed over the target; the
// rename is atomic. Formats that write a header and a data file naming each other cannot
// be renamed after the fact: they are written in place and checked.
namespace fs = std::filesystem;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isTwoFileFormat(const std::string & fileName) {
  const std::string name = lowerCase(fileName);
  for (const char * extension : {".hdr", ".img", ".hdr.gz", ".img.gz", ".mhd", ".nhdr", ".spr"}) {
    const std::string ext(extension);
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void throwWriteError(const std::string & message) {
  throw itk::ExceptionObject(__FILE__, __LINE__, message, ITK_LOCATION);
}

// Permissions for the finished file: an existing file's own, else what a new file gets.
fs::perms permissionsFor(const fs::path & target) {
  std::error_code error;
  const fs::file_status status = fs::status(target, error);
  if (!error && fs::exists(status)) {
    return status.permissions();
  }
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<fs::perms>(0666 & ~mask);
}

class FileTarget {
public:
  explicit FileTarget(const char * fileName) : target_(fileName) {
    if (target_.empty() || isTwoFileFormat(target_)) {
      writePath_ = target_;
      return;
    }
    const fs::path target(target_);
    const std::string suffix = "-" + target.filename().string();
    std::string pattern = (target.parent_path() / (".voxscribe-XXXXXX" + suffix)).string();
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
      throwWriteError("Cannot create a file in the folder of '" + target_ + "': " + std::strerror(errno));
    }
    close(fd);
    writePath_ = temporary_ = pattern;
  }
  FileTarget(const FileTarget &) = delete;
  FileTarget & operator=(const FileTarget &) = delete;
  ~FileTarget() {
    if (!temporary_.empty()) {
      std::error_code ignored;
      fs::remove(temporary_, ignored);
    }
  }

  const char * writePath() const { return writePath_.c_str(); }

  // After the writer has run: the file must be there and hold something.
  void commit() {
    std::error_code error;
    if (fs::file_size(writePath_, error) == 0 || error) {
      throwWriteError("The image IO reported success but did not write '" + target_ + "'.");
    }
    if (temporary_.empty()) {
      return;
    }
    fs::permissions(temporary_, permissionsFor(target_), error);
    fs::rename(temporary_, target_, error);
    if (error) {
      throwWriteError("Cannot put the written file in place as '" + target_ + "': " + error.message());
    }
    temporary_.clear();
  }

private:
  std::string target_;
  std::string writePath_;
  std::string temporary_;
};

}  // namespace

void writeVolume(const float * voxels, const std::size_t dimensions[3], const float spacing[3],
                 const float origin[3], itk::Matrix<double, 3, 3> direction, const char * fileName) {
  const VolumeImage::Pointer image = wrapVoxels(voxels, dimensions);
  setGeometry(*image, spacing, origin, direction);
  FileTarget file(fileName);
  const auto writer = itk::ImageFileWriter<VolumeImage>::New();
  writer->SetFileName(file.writePath());
  writer->SetImageIO(writerIO(fileName));  // the temporary name keeps the extension
  writer->SetInput(image);
  writer->Update();
  file.commit();
}

}  // namespace voxscribe
