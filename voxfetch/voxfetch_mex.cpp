// voxfetch: reads a volume file into the host.
//   [voxels, spacing, origin, direction, size] = voxfetch(fileName)
#include "volume_reader.hpp"

#include "mex_call.hpp"

#include <string>

namespace {

const char * const kModule = "voxfetch";
const char * const kUsage = "[voxels, spacing, origin, direction, size] = voxfetch('scan.nii')";

// Returned rather than thrown, so that every handler in readPass keeps a visible throw. For
// scan.nii the message reads 'scan.nii': followed by ITK's description.
mexcall::CallError namedFileError(const char * identifier, const char * fileName, const itk::ExceptionObject & e) {
  return mexcall::CallError(identifier, std::string("'") + fileName + "': " + mexcall::itkDescription(e));
}

// Runs one read pass; ITK's failures become host errors that name the file.
template <typename Pass>
void readPass(const char * fileName, Pass && pass) {
  // The three voxfetch classes derive from itk::ExceptionObject, so their handlers must stay ahead
  // of the general one; placed after it, they would never run and each failure would be reported
  // as fileNotRead. Exceptions that are not ITK's pass through unchanged.
  try {
    pass();
  } catch (const voxfetch::VolumeChangedError & e) {
    throw namedFileError("voxfetch:fileChanged", fileName, e);
  } catch (const voxfetch::FileTooShortError & e) {
    throw namedFileError("voxfetch:fileTooShort", fileName, e);
  } catch (const voxfetch::SizeTooLargeError & e) {
    throw namedFileError("voxfetch:sizeTooLarge", fileName, e);
  } catch (const itk::ExceptionObject & e) {
    throw mexcall::CallError("voxfetch:fileNotRead",
                             std::string("Could not read '") + fileName + "' as a volume: " + mexcall::itkDescription(e));
  }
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
  // This pass fills size, which the voxel array's dimensions are taken from; when it throws, no
  // voxel array is created.
  readPass(fileName.c_str(), [&] { voxfetch::readVolumeGeometry(fileName.c_str(), spacing, origin, direction, size); });

  const mwSize dimensions[3] = {size[0], size[1], size[2]};
  auto * voxels = static_cast<std::int32_t *>(
    mxGetData(outputs.store(0, mxCreateNumericArray(3, dimensions, mxINT32_CLASS, mxREAL))));
  // The size from the first pass sized the array, so passing it again makes a file that has
  // changed in between fail instead of overrunning the buffer. Host arrays are column-major, which
  // matches the x-fastest voxel order, so nothing is rearranged.
  readPass(fileName.c_str(), [&] { voxfetch::readVolumeVoxels(fileName.c_str(), size, voxels); });
}

}  // namespace

// The error is recorded first and raised last, when fetchVolume has returned or unwound and its
// local objects are already destroyed.
void mexFunction(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::HostError error;
  mexcall::runMexCall(kModule, error, [&] { fetchVolume(nlhs, plhs, nrhs, prhs); });
  mexcall::raiseRecordedError(error);
}
