// voxfetch: reads a volume file into the host.
//   [voxels, spacing, origin, direction, size] = voxfetch(fileName)
#include "pinned_file.hpp"
#include "volume_reader.hpp"

#include "mex_call.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char * const kModule = "voxfetch";
const char * const kUsage = "[voxels, spacing, origin, direction, size] = voxfetch('scan.nii')";

mexcall::CallError namedFileError(const char * identifier, const char * fileName, const std::string & description) {
  return mexcall::CallError(identifier, std::string("'") + fileName + "': " + description);
}

// What a failed pass reports. A file that changed while it was read makes every other
// failure a consequence of that.
mexcall::CallError passError(const char * fileName, const voxfetch::PinnedVolumeFile & file,
                             const itk::ExceptionObject & e) {
  const std::string description = file.inCallerTerms(mexcall::itkDescription(e));
  if (dynamic_cast<const voxfetch::VolumeChangedError *>(&e) || file.changed()) {
    return namedFileError("voxfetch:fileChanged", fileName,
                          "The file was replaced or written while it was being read; read it again once it is "
                          "complete.");
  }
  if (dynamic_cast<const voxfetch::FileTooShortError *>(&e)) {
    return namedFileError("voxfetch:fileTooShort", fileName, description);
  }
  if (dynamic_cast<const voxfetch::SizeTooLargeError *>(&e)) {
    return namedFileError("voxfetch:sizeTooLarge", fileName, description);
  }
  if (dynamic_cast<const itk::MemoryAllocationError *>(&e)) {
    return mexcall::CallError("voxfetch:outOfMemory", std::string("Not enough memory to read '") + fileName +
                                                        "': " + description);
  }
  if (dynamic_cast<const voxfetch::FileAccessError *>(&e)) {
    return mexcall::CallError("voxfetch:fileNotRead", std::string("Could not read '") + fileName + "': " + description);
  }
  return mexcall::CallError("voxfetch:fileNotRead",
                            std::string("Could not read '") + fileName + "' as a volume: " + description);
}

// Runs one read pass on the pinned file; ITK's failures become host errors that name the
// caller's file. A pass that read a file written meanwhile fails too.
template <typename Pass>
void readPass(const char * fileName, const voxfetch::PinnedVolumeFile & file, Pass && pass) {
  try {
    pass();
  } catch (const itk::ExceptionObject & e) {
    throw passError(fileName, file, e);
  }
  if (file.changed()) {
    throw passError(fileName, file, voxfetch::VolumeChangedError(__FILE__, __LINE__));
  }
}

// The file is opened once for both passes; a name that leads to no readable file ends
// here.
std::unique_ptr<voxfetch::PinnedVolumeFile> pinnedFile(const char * fileName) {
  try {
    return std::make_unique<voxfetch::PinnedVolumeFile>(fileName);
  } catch (const voxfetch::FileAccessError & e) {
    throw mexcall::CallError("voxfetch:fileNotRead",
                             std::string("Could not read '") + fileName + "': " + mexcall::itkDescription(e));
  }
}

// The host reports an array that it cannot make by an error of its own, without an
// identifier: room of that size is asked of the system first (and given back at once;
// nothing is touched, so this costs no time).
void requireRoomForVoxels(const char * fileName, const mwSize dimensions[3]) {
  const auto outOfMemory = [&](const std::string & bytes) {
    return mexcall::CallError("voxfetch:outOfMemory", "Not enough memory for the " + bytes + " bytes of voxels of '" +
                                                        fileName + "'; free memory or read a smaller volume.");
  };
  std::size_t bytes = sizeof(std::int32_t);
  for (int k = 0; k < 3; ++k) {
    if (__builtin_mul_overflow(bytes, dimensions[k], &bytes)) {
      throw outOfMemory("more than 2^64");  // the size check refuses such a header first
    }
  }
  if (bytes == 0) {
    return;
  }
  void * room = std::malloc(bytes);
  if (room == nullptr) {
    throw outOfMemory(std::to_string(bytes));
  }
  std::free(room);
}

// T must be the C++ type that matches classId: mxGetData returns an untyped pointer, and nothing
// checks the cast.
template <typename T>
T * createRow(mexcall::OutputSlots & outputs, int slot, mwSize columns, mxClassID classId) {
  return static_cast<T *>(mxGetData(outputs.store(slot, mxCreateNumericMatrix(1, columns, classId, mxREAL))));
}

void fetchVolume(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::requireOutputCount(kModule, nlhs, 5);
  mexcall::requireInputCount(kModule, nrhs, 1, kUsage);
  const mexcall::FileNameBuffer fileName(kModule, prhs[0], "The file name (first input)");
  mexcall::OutputSlots outputs(nlhs, plhs);

  // The geometry arrays exist before the file is opened; the voxel array is created
  // from the size that the header gives.
  float * spacing = createRow<float>(outputs, 1, 3, mxSINGLE_CLASS);
  float * origin = createRow<float>(outputs, 2, 3, mxSINGLE_CLASS);
  double * direction = createRow<double>(outputs, 3, 9, mxDOUBLE_CLASS);
  std::uint32_t * size = createRow<std::uint32_t>(outputs, 4, 3, mxUINT32_CLASS);
  const auto file = pinnedFile(fileName.c_str());
  readPass(fileName.c_str(), *file, [&] { voxfetch::readVolumeGeometry(file->path(), spacing, origin, direction, size); });

  const mwSize dimensions[3] = {size[0], size[1], size[2]};
  requireRoomForVoxels(fileName.c_str(), dimensions);
  auto * voxels = static_cast<std::int32_t *>(
    mxGetData(outputs.store(0, mxCreateNumericArray(3, dimensions, mxINT32_CLASS, mxREAL))));
  readPass(fileName.c_str(), *file, [&] { voxfetch::readVolumeVoxels(file->path(), size, voxels); });
}

}  // namespace

void mexFunction(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::runMexFunction(kModule, fetchVolume, nlhs, plhs, nrhs, prhs);
}
