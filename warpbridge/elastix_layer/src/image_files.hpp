// The images that pass between this layer and the elastix programs: 3-D scalar
// itk::Image objects, exchanged as files in the layer's scratch folder. Each file is
// checked complete on the way out and on the way back: neither ITK's writers nor the
// programs report a short write.
#pragma once

#include <itkDataObject.h>

#include <filesystem>
#include <string>

namespace elastix_layer::detail {

// Writes `image` as an uncompressed MetaImage (`file` names the .mhd header; the voxels
// go next to it). The image must be an itk::Image<T,3> of one of ResultPixelTypes
// (elastix_result_pixel_types.h); otherwise throws LayerFailure naming `role`. A file
// that comes out incomplete throws temporaryFolderFull.
void writeMetaImage(const itk::DataObject & image, const std::filesystem::path & file, const std::string & role);

// Reads an image file that a program wrote (in any format ITK reads) into an
// itk::Image<T,3> of the pixel type that it was written with, one of ResultPixelTypes.
// Throws LayerFailure when the file is missing, unreadable or of another kind, naming
// `role`, and temporaryFolderFull when it holds fewer voxels than its header announces.
itk::DataObject::Pointer readImageFile(const std::filesystem::path & file, const std::string & role);

}  // namespace elastix_layer::detail
