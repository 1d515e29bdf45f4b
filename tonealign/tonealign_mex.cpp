// tonealign: matches the grey-value histogram of a volume to that of a reference volume.
//   matched = tonealign(source, reference)
#include "histogram_matching.hpp"

#include "mex_call.hpp"

namespace {

const char * const kModule = "tonealign";
const char * const kUsage = "matched = tonealign(source, reference)";

// Checks one volume argument (a non-empty real double array) and returns its extents:
// a 2-D array is one slice, dimensions beyond the third are not part of the volume.
tonealign::VolumeExtents volumeArgument(const mxArray * array, const char * what) {
  mexcall::requireRealArray(kModule, array, mxDOUBLE_CLASS, what);
  mexcall::requireElementCount(kModule, array, 1, what);
  return mexcall::volumeExtents(array);
}

void alignTones(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::requireOutputCount(kModule, nlhs, 1);
  mexcall::requireInputCount(kModule, nrhs, 2, kUsage);
  const tonealign::VolumeExtents sourceExtents = volumeArgument(prhs[0], "The source volume (first input)");
  const tonealign::VolumeExtents referenceExtents = volumeArgument(prhs[1], "The reference volume (second input)");
  mexcall::OutputSlots outputs(nlhs, plhs);

  // Left uninitialised: matchHistograms writes every element, and zeroing 8 bytes per
  // voxel first would cost a pass over the whole output for nothing.
  double * matched = mexcall::createUninitDoubleVolume(outputs, 0, sourceExtents);
  tonealign::matchHistograms(mxGetPr(prhs[0]), sourceExtents, mxGetPr(prhs[1]), referenceExtents, matched);
}

}  // namespace

void mexFunction(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::HostError error;
  mexcall::runMexCall(kModule, error, [&] { alignTones(nlhs, plhs, nrhs, prhs); });
  mexcall::raiseRecordedError(error);
}
