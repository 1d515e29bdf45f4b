/*
 * Writes 3-D scalar images for the programs and reads their results back, checking both ways that
 * the files are complete. Each direction finds the pixel type by offering a generic lambda to
 * visitResultPixelTypes; the lambda returns true for the type that fits and false for the others.
 * Both go through completeImageHeader, which picks an ITK image IO, reads the header and compares
 * the announced voxel bytes with the file size. The writer uses it to re-read its own file, the
 * reader passes the IO it returns on to ITK. Cut-short files end in temporaryFolderFull, images of
 * an unsuitable kind in LayerFailure.
 */
#include "image_files.hpp"

#include "elastix_result_pixel_types.h"
#include "image_formats.hpp"
#include "program_run.hpp"

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkGiplImageIO.h>
#include <itkHDF5ImageIO.h>
#include <itkMRCImageIO.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>
#include <itkTIFFImageIO.h>
#include <itkVTKImageIO.h>

#include <fstream>
#include <type_traits>

namespace elastix_layer::detail {
namespace {

template <typename Pixel>
using VolumeOf = itk::Image<Pixel, 3>;

itk::MetaImageIO::Pointer metaImageIO() {
  auto io = itk::MetaImageIO::New();
  // Geometry at full double precision, so the programs see the caller's own grid.
  io->SetDoublePrecision(17);
  return io;
}

// A file that is missing or cannot be queried counts as 0 bytes instead of raising an exception,
// so it fails the comparison with any non-zero voxel size.
std::uintmax_t sizeOfFile(const std::filesystem::path & file) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(file, missing);
  return missing ? 0 : size;
}

// The file that holds a MetaImage's voxels, as its header names it; empty when they
// are compressed, whose size says nothing.
std::filesystem::path metaImageDataFile(const std::filesystem::path & header) {
  std::ifstream stream(header, std::ios::binary);
  std::filesystem::path data;
  bool compressed = false;
  for (std::string line; std::getline(stream, line);) {
    // In "ElementDataFile = brain.raw" the separator is found at 15, so the key is the first 15
    // characters and the value starts at 18, after the three of " = ".
    const auto equals = line.find(" = ");
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 3);
    if (key == "CompressedData") {
      compressed = value == "True";
    } else if (key == "ElementDataFile") {
      // LOCAL means that the voxels follow the header in the same file, so that file is the one to
      // measure. Other names are relative to the header's folder; an absolute one replaces the
      // folder, as path's "/" does.
      data = value == "LOCAL" ? header : header.parent_path() / value;
    }
  }
  // Decided only after the loop, so the two keys may come in either order.
  return compressed ? std::filesystem::path() : data;
}

// Whether the file(s) of an image hold at least the voxel bytes its header announces.
// Checked where the size tells: uncompressed MetaImage and NIfTI files.
bool holdsAllVoxels(const std::filesystem::path & file, const itk::ImageIOBase & header) {
  // Stays empty for formats whose size is not checked, and those pass. This includes "x.nii.gz",
  // whose extension() is ".gz", not ".nii".
  std::filesystem::path data;
  if (file.extension() == ".mhd" || file.extension() == ".mha") {
    data = metaImageDataFile(file);
  } else if (file.extension() == ".nii") {
    data = file;
  }
  // At least, not exactly: in .mha and .nii files the header adds to the size. A 100 x 100 x 50
  // image of 2-byte pixels needs 1,000,000 bytes, so a .raw file of 999,999 fails. `header` must
  // have read its image information already, or it has no size to give.
  return data.empty() || sizeOfFile(data) >= header.GetImageSizeInBytes();
}

// An image IO for a file of one of the 3-D volume formats that elastix writes results
// in ("ResultImageFormat"); null for other files. The module registers no format
// factories, so the layer asks the IOs itself.
itk::ImageIOBase::Pointer imageIOFor(const std::filesystem::path & file) {
  using itkformats::makeImageIO;
  static const itkformats::FormatList formats{
    makeImageIO<itk::MetaImageIO>, makeImageIO<itk::NiftiImageIO>, makeImageIO<itk::NrrdImageIO>,
    makeImageIO<itk::VTKImageIO>,  makeImageIO<itk::GiplImageIO>,  makeImageIO<itk::HDF5ImageIO>,
    makeImageIO<itk::MRCImageIO>,  makeImageIO<itk::TIFFImageIO>,
  };
  return itkformats::ioForReading(formats, file.string());
}

// Reads the header of an image file; throws temporaryFolderFull when the header or
// the voxels are cut short.
itk::ImageIOBase::Pointer completeImageHeader(const std::filesystem::path & file, const std::string & role) {
  itk::ImageIOBase::Pointer header = imageIOFor(file);
  if (!header) {
    // With no IO for the file, its size tells a write that left nothing behind from a format that
    // is not supported.
    if (sizeOfFile(file) == 0) {
      throw temporaryFolderFull("the " + role + " " + file.filename().string() + " is empty", file.parent_path());
    }
    throw LayerFailure("the " + role + " " + file.filename().string() + " is of a kind that ITK does not read");
  }
  try {
    header->SetFileName(file.string());
    // An IO has accepted the file by now, so a header that fails to parse is taken for a truncated
    // one, not for a foreign format.
    header->ReadImageInformation();
  } catch (const itk::ExceptionObject & error) {
    throw temporaryFolderFull("the header of the " + role + " cannot be read (" +
                                  std::string(error.GetDescription()) + ")",
                              file.parent_path());
  }
  if (!holdsAllVoxels(file, *header)) {
    throw temporaryFolderFull("the " + role + " " + file.filename().string() + " holds fewer voxels than it should",
                              file.parent_path());
  }
  return header;
}

}  // namespace

void writeMetaImage(const itk::DataObject & image, const std::filesystem::path & file, const std::string & role) {
  std::size_t bytes = 0;
  const bool written = visitResultPixelTypes([&](auto * pixelTag) {
    using Pixel = std::remove_pointer_t<decltype(pixelTag)>;
    using Volume = VolumeOf<Pixel>;
    // The cast succeeds only for exactly this pixel type in three dimensions, so an image of
    // another dimension fails for every type and leaves `written` false.
    const auto * volume = dynamic_cast<const Volume *>(&image);
    if (volume == nullptr) {
      return false;
    }
    auto writer = itk::ImageFileWriter<Volume>::New();
    writer->SetImageIO(metaImageIO());
    writer->SetUseCompression(false);
    writer->SetFileName(file.string());
    writer->SetInput(volume);
    try {
      writer->Update();
    } catch (const itk::ExceptionObject & error) {
      throw temporaryFolderFull("the " + role + " cannot be written (" + std::string(error.GetDescription()) + ")",
                                file.parent_path());
    }
    // The expected size comes from the image in memory, not from the file: 256 x 256 x 100 floats
    // give 26,214,400 bytes.
    bytes = volume->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(Pixel);
    return true;
  });
  if (!written) {
    throw LayerFailure("the " + role + " is not a 3-D itk::Image of a scalar pixel type that elastix can read");
  }
  // Two checks in one: completeImageHeader makes sure that the file holds what its header
  // announces, the comparison that the header announces the whole image.
  if (completeImageHeader(file, role)->GetImageSizeInBytes() != bytes) {
    throw temporaryFolderFull("the " + role + " was written incompletely", file.parent_path());
  }
}

itk::DataObject::Pointer readImageFile(const std::filesystem::path & file, const std::string & role) {
  // Tested before the header is read, because completeImageHeader cannot tell a missing file from
  // an empty one: sizeOfFile gives 0 for both.
  if (!std::filesystem::is_regular_file(file)) {
    throw LayerFailure("the " + role + " was not written (" + file.filename().string() + " is missing)");
  }
  const itk::ImageIOBase::Pointer header = completeImageHeader(file, role);
  // Must come before the reading, since ITK's reader would convert several components into one
  // scalar instead of refusing them.
  if (header->GetNumberOfDimensions() != 3 || header->GetNumberOfComponents() != 1) {
    throw LayerFailure("the " + role + " is not a 3-D scalar image");
  }
  itk::DataObject::Pointer result;
  try {
    visitResultPixelTypes([&](auto * pixelTag) {
      using Pixel = std::remove_pointer_t<decltype(pixelTag)>;
      // Only the type stored in the file is accepted, so the voxels are read without a conversion
      // of their values.
      if (itk::ImageIOBase::MapPixelType<Pixel>::CType != header->GetComponentType()) {
        return false;
      }
      auto reader = itk::ImageFileReader<VolumeOf<Pixel>>::New();
      reader->SetImageIO(header);
      reader->SetFileName(file.string());
      reader->Update();
      // The smart pointer keeps the image alive after the reader goes out of scope at the end of
      // this call.
      result = reader->GetOutput();
      return true;
    });
  } catch (const itk::ExceptionObject & error) {
    throw LayerFailure("the " + role + " cannot be read: " + error.GetDescription());
  }
  // Still null only when no pixel type matched; a read that failed has thrown above.
  if (!result) {
    throw LayerFailure("the " + role + " has a pixel type that this layer does not read");
  }
  return result;
}

}  // namespace elastix_layer::detail
