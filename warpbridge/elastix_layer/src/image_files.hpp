// The images that pass between this layer and the elastix programs: 3-D scalar
// itk::Image objects, exchanged as MetaImage files.
#pragma once

#include <itkDataObject.h>

#include <filesystem>
#include <string>

namespace elastix_layer::detail {

// Writes `image` as an uncompressed MetaImage (`file` names the .mhd header; the voxels
// go next to it). The image must be an itk::Image<T,3> of one of the pixel types that
// elastix writes results in (float, double, char, unsigned char, short, unsigned short,
// int, unsigned int, long long, unsigned long long); otherwise throws LayerFailure
// naming `role`.
void writeMetaImage(const itk::DataObject & image, const std::filesystem::path & file, const std::string & role);

// Reads a MetaImage into an itk::Image<T,3> of the pixel type that it was written with.
// Throws LayerFailure when the file is missing, unreadable or of another kind, naming
// `role`.
itk::DataObject::Pointer readMetaImage(const std::filesystem::path & file, const std::string & role);

}  // namespace elastix_layer::detail
