// Checks that the size a file's header claims can be real, before anyone allocates room
// for it or reads into it. A damaged header can claim terabytes in a file of a few
// hundred bytes, or more voxels than its data holds (which some of ITK's IOs then fill
// up with zeros and report as read).
#pragma once

#include <itkImageIOBase.h>

#include <future>
#include <string>

namespace voxfetch::detail {

bool endsWithNoCase(const std::string & text, const std::string & suffix);
bool equalsNoCase(const std::string & text, const std::string & other);

// ITK's MetaImage code keeps ten dimensions in fixed arrays: a header whose NDims lies
// outside 1..10 is refused (itk::ExceptionObject) before ITK parses it.
void refuseUnsafeMetaImageHeader(const std::string & fileName);

// VNL, which ITK uses to invert an image's direction and spacing, aborts the whole process
// on a matrix that holds NaN or infinity. Finds the image IO that serves the file and reads
// its header, refusing (itk::ExceptionObject) a header whose spacing, origin or
// orientation is not finite, before any reader sets that geometry. Returns the IO for the
// reader to use; throws itk::ImageFileReaderException when no format of voxfetch's
// serves the file.
itk::ImageIOBase::Pointer readFiniteHeader(const std::string & fileName);

// Throws SizeTooLargeError when the size that the header read by `io` claims cannot be
// held at all, FileTooShortError when it is more than the file(s) can hold (for
// compressed data: more than deflate's best ratio gives).
void refuseImpossibleSize(itk::ImageIOBase & io, const std::string & fileName);

// For a compressed NIfTI file, whose short stream ITK would fill up with zeros: counts
// the decompressed bytes on another thread, while the caller reads. The future throws
// FileTooShortError from get() when the stream ends before the voxels do. An invalid
// future when there is nothing to count.
std::future<void> checkInflatedLength(itk::ImageIOBase & io, const std::string & fileName);

}  // namespace voxfetch::detail
