// Guards that run on a file's header before ITK parses it: some headers make ITK's
// readers loop almost forever, write beyond fixed arrays, read a whole file as one line,
// or end the process in VNL. Each refuses such a header (itk::ExceptionObject) and lets
// every header that ITK reads correctly pass. Also the two header readings that the size
// check and the file pinning share.
#pragma once

#include <itkImageIOBase.h>
#include <nifti1_io.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace voxfetch::detail {

// The value of a MetaImage header field ("Key = value", the text after "="); nothing once
// the header ends (ElementDataFile is its last field) or the text turns into binary data.
// `headerBytes`, when given, receives the length of the header text.
std::optional<std::string> metaImageField(const std::string & fileName, const std::string & key,
                                          std::uint64_t * headerBytes = nullptr);

// ITK's MetaImage code keeps ten dimensions in fixed arrays: a header whose NDims lies
// outside 1..10 is refused (itk::ExceptionObject) before ITK parses it.
void refuseUnsafeMetaImageHeader(const std::string & fileName);

// ITK's VTK IO reads a .vtk file's first lines whole into memory, however long (a file
// of zeros would be read in one piece): a header line longer than a VTK file ever has is
// refused (itk::ExceptionObject) before ITK is asked.
void refuseUnboundedVtkHeader(const std::string & fileName);

// VNL, which ITK uses to invert an image's direction and spacing, aborts the whole process
// on a matrix that holds NaN or infinity. Finds the image IO that serves the file and reads
// its header, refusing (itk::ExceptionObject) a header whose spacing, origin or
// orientation is not finite, before any reader sets that geometry. Returns the IO for the
// reader to use; throws itk::ImageFileReaderException when no format of voxfetch's
// serves the file.
itk::ImageIOBase::Pointer readFiniteHeader(const std::string & fileName);

// The NIfTI library's reading of a header (no voxels), quietly; null when it reads none.
std::unique_ptr<nifti_image, void (*)(nifti_image *)> niftiHeader(const std::string & fileName);

}  // namespace voxfetch::detail
