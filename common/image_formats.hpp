// The image formats a module offers: an ordered list of ITK image IOs of the module's own.
// The first IO of the list that can read (or write) a file serves it, and the module hands
// that IO to ITK's reader (or writer). Nothing is registered in ITK's process-wide
// registry of format factories, which every module loaded in the host shares: so what one
// module reads or writes never depends on which other modules the host has loaded.
#pragma once

#include <itkImageIOBase.h>

#include <string>
#include <vector>

namespace itkformats {

// Makes a fresh IO of one format: an IO keeps what it has read, so each file gets its own.
using ImageIOMaker = itk::ImageIOBase::Pointer (*)();

template <typename IO>
itk::ImageIOBase::Pointer makeImageIO() {
  return IO::New().GetPointer();
}

using FormatList = std::vector<ImageIOMaker>;

// The first IO of `formats` for which `can` (CanReadFile or CanWriteFile) accepts
// `fileName`, or null when none does.
inline itk::ImageIOBase::Pointer firstAccepting(const FormatList & formats, bool (itk::ImageIOBase::*can)(const char *),
                                                const std::string & fileName) {
  for (const ImageIOMaker make : formats) {
    const itk::ImageIOBase::Pointer io = make();
    if (((*io).*can)(fileName.c_str())) {
      return io;
    }
  }
  return nullptr;
}

inline itk::ImageIOBase::Pointer ioForReading(const FormatList & formats, const std::string & fileName) {
  return firstAccepting(formats, &itk::ImageIOBase::CanReadFile, fileName);
}

inline itk::ImageIOBase::Pointer ioForWriting(const FormatList & formats, const std::string & fileName) {
  return firstAccepting(formats, &itk::ImageIOBase::CanWriteFile, fileName);
}

// The class names of the IOs, in order ("NiftiImageIO, NrrdImageIO, ..."), for messages.
inline std::string formatNames(const FormatList & formats) {
  std::string names;
  for (const ImageIOMaker make : formats) {
    names += (names.empty() ? "" : ", ") + std::string(make()->GetNameOfClass());
  }
  return names;
}

}  // namespace itkformats
