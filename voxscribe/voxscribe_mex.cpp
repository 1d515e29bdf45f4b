// voxscribe: writes a single-precision volume from the host to an image file.
//   voxscribe(voxels, spacing, origin, direction, ignored, fileName)
#include "volume_writer.hpp"

#include "mex_call.hpp"

#include <string>

namespace {

const char * const kModule = "voxscribe";
const char * const kUsage = "voxscribe(single(voxels), spacing, origin, direction, [], 'out.nii')";

// The geometry arrays are read as voxfetch returns them: spacing and origin as three
// singles, the direction as nine doubles holding element [i][j] at position 3i + j. A 3×3
// host matrix, stored column by column, therefore gives ITK its transpose: row k of the
// host matrix is the direction of the k-th image axis.
const float * singleTriple(const mxArray * array, const char * what) {
  mexcall::requireRealArray(kModule, array, mxSINGLE_CLASS, what);
  mexcall::requireElementCount(kModule, array, 3, what);
  return static_cast<const float *>(mxGetData(array));
}

itk::Matrix<double, 3, 3> directionMatrix(const mxArray * array) {
  const char * what = "The direction (fourth input)";
  mexcall::requireRealArray(kModule, array, mxDOUBLE_CLASS, what);
  mexcall::requireElementCount(kModule, array, 9, what);
  const double * d = mxGetPr(array);
  itk::Matrix<double, 3, 3> direction;
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) {
      direction[i][j] = d[3 * i + j];
    }
  }
  return direction;
}

void scribeVolume(int nlhs, int nrhs, const mxArray * prhs[]) {
  mexcall::requireOutputCount(kModule, nlhs, 0);
  mexcall::requireInputCount(kModule, nrhs, 6, kUsage);
  const char * what = "The voxels (first input)";
  mexcall::requireRealArray(kModule, prhs[0], mxSINGLE_CLASS, what);
  const volumes::VolumeExtents extents = mexcall::volumeExtents(prhs[0]);
  const std::size_t dimensions[3] = {extents.rows, extents.columns, extents.slices};
  const float * spacing = singleTriple(prhs[1], "The spacing (second input)");
  const float * origin = singleTriple(prhs[2], "The origin (third input)");
  const itk::Matrix<double, 3, 3> direction = directionMatrix(prhs[3]);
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

void mexFunction(int nlhs, mxArray * [], int nrhs, const mxArray * prhs[]) {
  mexcall::HostError error;
  mexcall::runMexCall(kModule, error, [&] { scribeVolume(nlhs, nrhs, prhs); });
  mexcall::raiseRecordedError(error);
}
