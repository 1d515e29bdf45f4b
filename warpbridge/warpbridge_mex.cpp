// warpbridge: registers a moving volume onto a fixed one with elastix and carries a
// third volume along with the transform found.
//   [carried, registered] = warpbridge(fixed, moving, spacing, third, parameterFile)
#include "bridge_error.hpp"
#include "registration.hpp"

#include "mex_call.hpp"

namespace {

const char * const kModule = "warpbridge";
const char * const kUsage = "[carried, registered] = warpbridge(fixed, moving, spacing, third, 'params.txt')";

// A volume argument (a real double array): its voxels and extents.
warpbridge::HostVolume volumeArgument(const mxArray * array, const char * what) {
  return {mxGetPr(array), mexcall::volumeArgument<double>(kModule, array, what)};
}

void bridgeVolumes(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::requireOutputCount(kModule, nlhs, 2);
  mexcall::requireInputCount(kModule, nrhs, 5, kUsage);
  const warpbridge::HostVolume fixed = volumeArgument(prhs[0], "The fixed volume (first input)");
  const warpbridge::HostVolume moving = volumeArgument(prhs[1], "The moving volume (second input)");
  const double * spacing = mexcall::realElements<double>(kModule, prhs[2], 3, "The spacing (third input)");
  const warpbridge::HostVolume third = volumeArgument(prhs[3], "The third volume (fourth input)");
  const mexcall::FileNameBuffer parameterFile(kModule, prhs[4], "The parameter-file name (fifth input)");
  mexcall::OutputSlots outputs(nlhs, plhs);

  // Both results lie on the fixed volume's grid.
  double * carried = mexcall::createUninitDoubleVolume(outputs, 0, fixed.extents);
  double * registered = mexcall::createUninitDoubleVolume(outputs, 1, fixed.extents);
  try {
    warpbridge::registerAndTransform(moving, fixed, spacing, third, carried, registered,
                                     parameterFile.c_str());
  } catch (const warpbridge::BridgeError & e) {
    throw mexcall::CallError(std::string(kModule) + ":" + e.mnemonic(), e.what());
  }
}

}  // namespace

void mexFunction(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::runMexFunction(kModule, bridgeVolumes, nlhs, plhs, nrhs, prhs);
}
