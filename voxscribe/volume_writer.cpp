#include "volume_writer.hpp"

#include "image_formats.hpp"
#include "write_destination.hpp"
#include "written_files.hpp"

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

#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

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

namespace fs = std::filesystem;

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

// ITK's messages name the file ITK was given (inside the private folder) and the address
// of the IO object; the caller is told about the file it named.
std::string messageForCaller(std::string text, const WriteDestination & destination, const std::string & fileName) {
  const auto replaceAll = [&text](const std::string & from, const std::string & to) {
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replaceAll(destination.writePath(), fileName);
  const fs::path targetFolder = fs::path(destination.target()).parent_path();
  replaceAll(destination.writeFolder() + "/", targetFolder.empty() ? std::string() : targetFolder.string() + "/");
  replaceAll("ITK ERROR: ", "");
  text = std::regex_replace(text, std::regex(R"(\(0x[0-9a-fA-F]+\))"), "");
  const auto start = text.find_first_not_of(" \n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

void writeChecked(const VolumeImage::Pointer & image, const WriteDestination & destination,
                  const WrittenVolume & volume) {
  const itk::ImageIOBase::Pointer io = writerIO(destination.writePath().c_str());
  refuseNameNoReaderOpens(*io, destination.writePath());
  refuseWriteThatCannotFit(*io, destination.writeFolder(), volume);
  const auto writer = itk::ImageFileWriter<VolumeImage>::New();
  writer->SetFileName(destination.writePath());
  writer->SetImageIO(io);
  writer->SetInput(image);
  writer->Update();
  recordResolvableNames(*io, destination.writePath(), destination.target());
  checkWrittenFiles(*io, destination.writePath(), volume);
}

}  // namespace

void writeVolume(const float * voxels, const std::size_t dimensions[3], const float spacing[3],
                 const float origin[3], itk::Matrix<double, 3, 3> direction, const char * fileName) {
  const VolumeImage::Pointer image = wrapVoxels(voxels, dimensions);
  setGeometry(*image, spacing, origin, direction);
  const WrittenVolume volume{{dimensions[0], dimensions[1], dimensions[2]}};
  std::unique_ptr<WriteDestination> destination;
  try {
    destination = std::make_unique<WriteDestination>(fileName);
    writeChecked(image, *destination, volume);
    destination->commit();
  } catch (const itk::ExceptionObject & e) {
    const std::string description =
      destination ? messageForCaller(e.GetDescription(), *destination, fileName) : e.GetDescription();
    throw itk::ExceptionObject(e.GetFile(), e.GetLine(), description, e.GetLocation());
  }
}

}  // namespace voxscribe
