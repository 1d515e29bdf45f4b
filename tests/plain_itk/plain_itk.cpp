#include "plain_itk.hpp"

// With ITK_IO_FACTORY_REGISTER_MANAGER defined (UseITK.cmake), this header registers every
// image format factory of the ITK modules found, at static initialisation.
#include <itkImageFileReader.h>
#include <itkImageRegionConstIterator.h>

namespace plainitk {

void registerFormats() {}

Volume read(const std::string & fileName) {
  using Image = itk::Image<int, 3>;
  const auto reader = itk::ImageFileReader<Image>::New();
  reader->SetFileName(fileName);
  reader->Update();
  const Image::Pointer image = reader->GetOutput();
  Volume volume{};
  for (unsigned i = 0; i < 3; ++i) {
    volume.spacing[i] = image->GetSpacing()[i];
    volume.origin[i] = image->GetOrigin()[i];
    volume.size[i] = static_cast<std::uint32_t>(image->GetLargestPossibleRegion().GetSize()[i]);
  }
  for (unsigned k = 0; k < 9; ++k) {
    volume.direction[k] = image->GetDirection()[k / 3][k % 3];
  }
  for (itk::ImageRegionConstIterator<Image> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it) {
    volume.voxels.push_back(it.Get());
  }
  return volume;
}

}  // namespace plainitk
