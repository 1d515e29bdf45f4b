// voxscribe: writes a single-precision volume from the host to an image file.
//   voxscribe(voxels, spacing, origin, direction, ignored, fileName)
#include "volume_writer.hpp"

#include "mex_call.hpp"

#include <string>

namespace {

const char * const kModule = "voxscribe";
const char * const kUsage = "voxscribe(single(voxels), spacing, origin, direction, [], 'out.nii')";

// The geometry arrays are read as voxfetch returns them: spacing and origin as three
// singles, the direction as nine doubles (mexcall::directionMatrix).
void scribeVolume(int nlhs, mxArray * [], int nrhs, const mxArray * prhs[]) {
  mexcall::requireOutputCount(kModule, nlhs, 0);
  mexcall::requireInputCount(kModule, nrhs, 6, kUsage);
  const volumes::VolumeExtents extents = mexcall::volumeArgument<float>(kModule, prhs[0], "The voxels (first input)");
  const std::size_t dimensions[3] = {extents.rows, extents.columns, extents.slices};
  const float * spacing = mexcall::realElements<float>(kModule, prhs[1], 3, "The spacing (second input)");
  const float * origin = mexcall::realElements<float>(kModule, prhs[2], 3, "The origin (third input)");
  const itk::Matrix<double, 3, 3> direction = mexcall::directionMatrix(kModule, prhs[3], "The direction (fourth input)");
  const mexcall::FileNameBuffer fileName(kModule, prhs[5], "The file name (sixth input)");
  const auto * voxels = static_cast<const float *>(mxGetData(prhs[0]));

  try {
    voxscribe::writeVolume(voxels, dimensions, spacing, origin, direction, fileName.c_str());
  } catch (const voxscribe::GeometryError & e) {
    throw mexcall::CallError("voxscribe:badGeometry", std::string("The spacing or direction cannot describe an image: ") +
                                                        mexcall::itkDescription(e));
  } catch (const itk::ExceptionObject & e) {
    throw mexcall::CallError("voxscribe:fileNotWritten",
                             std::string("Could not write '") + fileName.c_str() + "': " + mexcall::itkDescription(e));
  }
}

}  // namespace

void mexFunction(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::runMexFunction(kModule, scribeVolume, nlhs, plhs, nrhs, prhs);
}
