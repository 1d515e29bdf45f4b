#include "volume_writer.hpp"

#include "registered_formats.hpp"
#include "write_destination.hpp"
#include "written_files.hpp"

#include <itkBMPImageIOFactory.h>
#include <itkBioRadImageIOFactory.h>
#include <itkGDCMImageIOFactory.h>
#include <itkGE4ImageIOFactory.h>
#include <itkGE5ImageIOFactory.h>
#include <itkGiplImageIOFactory.h>
#include <itkHDF5ImageIOFactory.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>
#include <itkJPEGImageIOFactory.h>
#include <itkLSMImageIOFactory.h>
#include <itkMRCImageIOFactory.h>
#include <itkMetaImageIOFactory.h>
#include <itkNiftiImageIOFactory.h>
#include <itkNrrdImageIOFactory.h>
#include <itkPNGImageIOFactory.h>
#include <itkStimulateImageIOFactory.h>
#include <itkTIFFImageIOFactory.h>
#include <itkVTKImageIOFactory.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace voxscribe {
namespace {

using VolumeImage = itk::Image<float, 3>;

// Formats, registered once when the module is loaded, in the order that decides which IO
// writes a file name.
const itkformats::RegisteredFormats writerFormats{
  itk::NiftiImageIOFactory::New(),  itk::NrrdImageIOFactory::New(),     itk::GiplImageIOFactory::New(),
  itk::HDF5ImageIOFactory::New(),   itk::JPEGImageIOFactory::New(),     itk::GDCMImageIOFactory::New(),
  itk::BMPImageIOFactory::New(),    itk::LSMImageIOFactory::New(),      itk::PNGImageIOFactory::New(),
  itk::TIFFImageIOFactory::New(),   itk::VTKImageIOFactory::New(),      itk::StimulateImageIOFactory::New(),
  itk::BioRadImageIOFactory::New(), itk::MetaImageIOFactory::New(),     itk::MRCImageIOFactory::New(),
  itk::GE4ImageIOFactory::New(),    itk::GE5ImageIOFactory::New(),
};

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

// The IO that ITK's writer would choose for the name, asked for here because the checks
// before and after the write need it too.
itk::ImageIOBase::Pointer writerIO(const std::string & writePath, const std::string & fileName) {
  const itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(writePath.c_str(), itk::ImageIOFactory::IOFileModeEnum::WriteMode);
  if (!io) {
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               "No format that voxscribe writes takes the file name '" + fileName +
                                 "'; its extension chooses the format (.nii, .nrrd, .mha, ...).",
                               ITK_LOCATION);
  }
  return io;
}

void writeChecked(const VolumeImage::Pointer & image, const WriteDestination & destination,
                  const WrittenVolume & volume, const std::string & fileName) {
  const itk::ImageIOBase::Pointer io = writerIO(destination.writePath(), fileName);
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
    writeChecked(image, *destination, volume, fileName);
    destination->commit();
  } catch (const itk::ExceptionObject & e) {
    const std::string description =
      destination ? messageForCaller(e.GetDescription(), *destination, fileName) : e.GetDescription();
    throw itk::ExceptionObject(e.GetFile(), e.GetLine(), description, e.GetLocation());
  }
}

}  // namespace voxscribe
