// What a format's writer must have put on disk. Several of ITK's image IOs (NIfTI,
// MetaImage, GIPL, Stimulate, HDF5) print a message and report success when the disk
// fills up or the file-size limit is reached, leaving a short file; so every file a
// write produces is checked here before the write counts.
#pragma once

#include <itkImageIOBase.h>

#include <cstdint>
#include <string>

namespace voxscribe {

// A file that a write produced is missing, short or unreadable.
class IncompleteFileError : public itk::ExceptionObject {
public:
  using itk::ExceptionObject::ExceptionObject;
  const char * GetNameOfClass() const override { return "IncompleteFileError"; }
};

// The volume that was handed to the writer: its extents and 4-byte float voxels.
struct WrittenVolume {
  std::uint64_t extents[3];
  std::uint64_t voxelCount() const { return extents[0] * extents[1] * extents[2]; }
  std::uint64_t voxelBytes() const { return voxelCount() * sizeof(float); }
};

// Refuses, before anything is written, a name that the chosen IO would write but that
// ITK's readers cannot open again (Stimulate's reader takes only a lower-case ".spr").
void refuseNameNoReaderOpens(const itk::ImageIOBase & io, const std::string & fileName);

// ITK's HDF5 IO ends the whole process (an exception escapes a destructor) when the disk
// fills up under it: such a write is refused beforehand when the folder's free space or
// the process's file-size limit cannot hold the voxels uncompressed.
void refuseWriteThatCannotFit(const itk::ImageIOBase & io, const std::string & folder, const WrittenVolume & volume);

// Headers that record a file name get one that resolves wherever they are read from (ITK
// records the name it was given, here inside the private folder): Stimulate's ".spr" the
// bare name of its data file, which ITK's reader looks for beside the header; NIfTI-1
// ASCII the absolute path of `finalPath`, since the NIfTI library reads the voxels from
// the recorded name relative to the current folder.
void recordResolvableNames(const itk::ImageIOBase & io, const std::string & header, const std::string & finalPath);

// Throws IncompleteFileError unless `header` (the file the caller named) and the data
// file it names hold all the bytes the format must hold for `volume`, and ITK's reader
// reads the header back with the volume's extents.
void checkWrittenFiles(const itk::ImageIOBase & io, const std::string & header, const WrittenVolume & volume);

}  // namespace voxscribe
