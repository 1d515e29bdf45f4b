// Checks that the size a file's header claims can be real, before anyone allocates room
// for it or reads into it. A damaged header can claim terabytes in a file of a few
// hundred bytes, or more voxels than its data holds (which some of ITK's IOs then fill
// up with zeros and report as read).
#pragma once

#include <itkImageIOBase.h>

#include <cstdint>
#include <future>
#include <string>

namespace voxfetch::detail {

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
