/*
 * Moves 3-D scalar images between memory and MetaImage files, choosing the pixel type at run time
 * from one fixed list. Both directions offer each listed type in turn to a generic lambda, which
 * declines until the type fits. Writing tests the in-memory object's class, while reading tests
 * the component type in the file's header before loading the voxels. An image that fits no listed
 * type ends in a LayerFailure naming its role.
 */
#include "image_files.hpp"

#include "program_run.hpp"

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaImageIO.h>

#include <tuple>

namespace elastix_layer::detail {
namespace {

// The pixel types of elastix's "ResultImagePixelType" values ("long" is 64-bit here).
using PixelTypes = std::tuple<float, double, unsigned char, char, unsigned short, short, int, unsigned int,
                              long long, unsigned long long>;

// Calls visit(static_cast<T*>(nullptr)) for each pixel type T until one returns true.
template <typename Visitor, typename... Pixels>
bool visitPixelTypes(Visitor && visit, std::tuple<Pixels...> * /*types*/) {
  // The fold stops at the first true, so at most one type does the work. The null pointers only
  // carry a type and must not be dereferenced.
  return (visit(static_cast<Pixels *>(nullptr)) || ...);
}

template <typename Visitor>
bool visitPixelTypes(Visitor && visit) {
  return visitPixelTypes(visit, static_cast<PixelTypes *>(nullptr));
}

template <typename Pixel>
using VolumeOf = itk::Image<Pixel, 3>;

itk::MetaImageIO::Pointer metaImageIO() {
  auto io = itk::MetaImageIO::New();
  // Geometry at full double precision, so the programs see the caller's own grid.
  io->SetDoublePrecision(17);
  return io;
}

}  // namespace

void writeMetaImage(const itk::DataObject & image, const std::filesystem::path & file, const std::string & role) {
  const bool written = visitPixelTypes([&](auto * pixelTag) {
    using Volume = VolumeOf<std::remove_pointer_t<decltype(pixelTag)>>;
    // The cast matches pixel type and dimension together: an itk::Image<short, 3> fails five casts
    // and succeeds on the sixth.
    const auto * volume = dynamic_cast<const Volume *>(&image);
    if (volume == nullptr) {
      return false;
    }
    auto writer = itk::ImageFileWriter<Volume>::New();
    writer->SetImageIO(metaImageIO());
    writer->SetUseCompression(false);
    writer->SetFileName(file.string());
    writer->SetInput(volume);
    writer->Update();
    return true;
  });
  if (!written) {
    throw LayerFailure("the " + role + " is not a 3-D itk::Image of a scalar pixel type that elastix can read");
  }
}

itk::DataObject::Pointer readMetaImage(const std::filesystem::path & file, const std::string & role) {
  if (!std::filesystem::is_regular_file(file)) {
    throw LayerFailure("the " + role + " was not written (" + file.filename().string() + " is missing)");
  }
  itk::DataObject::Pointer result;
  try {
    auto header = metaImageIO();
    header->SetFileName(file.string());
    header->ReadImageInformation();
    if (header->GetNumberOfDimensions() != 3 || header->GetNumberOfComponents() != 1) {
      throw LayerFailure("the " + role + " is not a 3-D scalar image");
    }
    visitPixelTypes([&](auto * pixelTag) {
      using Pixel = std::remove_pointer_t<decltype(pixelTag)>;
      // Requiring an equal component type keeps the reader from converting voxel values to another
      // type.
      if (itk::ImageIOBase::MapPixelType<Pixel>::CType != header->GetComponentType()) {
        return false;
      }
      auto reader = itk::ImageFileReader<VolumeOf<Pixel>>::New();
      reader->SetImageIO(metaImageIO());
      reader->SetFileName(file.string());
      reader->Update();
      // The smart pointer keeps the volume alive after the local reader is gone.
      result = reader->GetOutput();
      return true;
    });
  } catch (const itk::ExceptionObject & error) {
    throw LayerFailure("the " + role + " cannot be read: " + error.GetDescription());
  }
  // Still null only when every type declined, since the visit's return value is not used.
  if (!result) {
    throw LayerFailure("the " + role + " has a pixel type that this layer does not read");
  }
  return result;
}

}  // namespace elastix_layer::detail
