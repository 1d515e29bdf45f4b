// Reading one volume file into plain buffers through ITK: the work functions of
// voxfetch. Nothing here talks to the host; the entry point hands in raw pointers into
// arrays it has created.
#pragma once

#include "image_formats.hpp"

#include <itkMacro.h>

#include <cstdint>

namespace voxfetch {

// The file's size changed between reading its geometry and reading its voxels.
class VolumeChangedError : public itk::ExceptionObject {
public:
  using itk::ExceptionObject::ExceptionObject;
  const char * GetNameOfClass() const override { return "VolumeChangedError"; }
};

// The header claims more voxels than the file can hold: the voxel bytes it needs exceed
// the data file's size (or, for compressed data, what that many compressed bytes can
// decompress to).
class FileTooShortError : public itk::ExceptionObject {
public:
  using itk::ExceptionObject::ExceptionObject;
  const char * GetNameOfClass() const override { return "FileTooShortError"; }
};

// The header claims a volume that cannot be held at all: an extent beyond 32 bits, a
// byte size beyond 64 bits, or more bytes than the machine's memory.
class SizeTooLargeError : public itk::ExceptionObject {
public:
  using itk::ExceptionObject::ExceptionObject;
  const char * GetNameOfClass() const override { return "SizeTooLargeError"; }
};

// The image formats that voxfetch reads, in the order in which they are asked whether
// they can read a file; the first that can serves it.
const itkformats::FormatList & readerFormats();

// Reads the file's header and writes its geometry: spacing and origin (x, y, z) rounded
// to single precision, the direction matrix row by row (row i, column j at 3i + j) bit
// for bit, and the size of the largest possible region. Throws ITK's exception, before
// writing any buffer, when the file cannot be read; SizeTooLargeError or
// FileTooShortError when the size the header claims cannot be real, so that no caller
// allocates room for it.
void readVolumeGeometry(const char * fileName, float spacing[3], float origin[3], double direction[9],
                        std::uint32_t size[3]);

// Reads the file's voxels, converted to 32-bit integers by ITK, x fastest, into
// `voxels`, which holds expectedSize[0]·expectedSize[1]·expectedSize[2] elements (the size
// that readVolumeGeometry reported). Throws VolumeChangedError, before writing, if the
// file's size differs from expectedSize; ITK's exception if it cannot be read.
void readVolumeVoxels(const char * fileName, const std::uint32_t expectedSize[3], std::int32_t * voxels);

}  // namespace voxfetch
