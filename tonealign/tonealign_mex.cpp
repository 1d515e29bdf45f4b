// tonealign: matches the grey-value histogram of a volume to that of a reference volume.
//   matched = tonealign(source, reference)
#include "histogram_matching.hpp"

#include "mex_call.hpp"

#include <cstddef>
#include <string>

namespace {

const char * const kModule = "tonealign";
const char * const kUsage = "matched = tonealign(source, reference)";
const char * const kSource = "The source volume (first input)";
const char * const kReference = "The reference volume (second input)";

// Checks one volume argument (a non-empty real double array) and returns its extents.
tonealign::VolumeExtents volumeArgument(const mxArray * array, const char * what) {
  mexcall::realElements<double>(kModule, array, 1, what);
  return mexcall::volumeExtents(array);
}

// Refuses a volume that holds NaN or Inf within the voxels that are matched (its first
// three dimensions); see countNonFiniteVoxels. `name` is the variable of the suggested fix.
void requireFiniteVoxels(const mxArray * array, const tonealign::VolumeExtents & extents, const char * what,
                         const std::string & name) {
  const std::size_t nonFinite = tonealign::countNonFiniteVoxels(mxGetPr(array), extents.count());
  if (nonFinite > 0) {
    throw mexcall::CallError(std::string(kModule) + ":nonFiniteData",
                             std::string(what) + " holds " + std::to_string(nonFinite) + " NaN or Inf voxel" +
                               (nonFinite == 1 ? "" : "s") + " (of " + std::to_string(extents.count()) +
                               "), which would turn the result into NaN. Replace them first, e.g. " + name +
                               "(~isfinite(" + name + ")) = 0, or match only the finite voxels (see help tonealign).");
  }
}

void alignTones(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::requireOutputCount(kModule, nlhs, 1);
  mexcall::requireInputCount(kModule, nrhs, 2, kUsage);
  const tonealign::VolumeExtents sourceExtents = volumeArgument(prhs[0], kSource);
  const tonealign::VolumeExtents referenceExtents = volumeArgument(prhs[1], kReference);
  // After the cheap checks of both arguments, before anything is allocated.
  requireFiniteVoxels(prhs[0], sourceExtents, kSource, "s");
  requireFiniteVoxels(prhs[1], referenceExtents, kReference, "r");
  mexcall::OutputSlots outputs(nlhs, plhs);

  // Left uninitialised: matchHistograms writes every element, and zeroing 8 bytes per
  // voxel first would cost a pass over the whole output for nothing.
  double * matched = mexcall::createUninitDoubleVolume(outputs, 0, sourceExtents);
  tonealign::matchHistograms(mxGetPr(prhs[0]), sourceExtents, mxGetPr(prhs[1]), referenceExtents, matched);
}

}  // namespace

void mexFunction(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]) {
  mexcall::runMexFunction(kModule, alignTones, nlhs, plhs, nrhs, prhs);
}
