// Registering two host volumes with elastix and carrying a third along with transformix:
// the work functions of warpbridge. Nothing here talks to the host; the entry point
// hands in raw pointers into arrays it owns. Every failure is a BridgeError whose
// message names the stage and says what went wrong.
#pragma once

#include "volume_conversion.hpp"

#include <elastixlib.h>
#include <transformixlib.h>

#include <string>

namespace warpbridge {

using ParameterMap = elastix::ELASTIX::ParameterMapType;
using ImagePointer = elastix::ELASTIX::ImagePointer;

// A host volume: its voxels (extents.count() doubles, column-major) and its extents.
struct HostVolume {
  const double * voxels;
  VolumeExtents extents;
};

// Where elastix leaves its transform parameter and iteration files: the folder "output"
// below the current folder, used only if it exists.
extern const char * const kOutputFolder;

// Reads an elastix parameter file whole. Throws BridgeError "parameterFileNotRead",
// carrying the parser's message, when the file is missing or any line is invalid, so
// that no registration runs with a partial map.
ParameterMap loadParameterMap(const char * fileName);

// What a library call ended with: status 0 is success; otherwise `failure` says why.
struct StageStatus {
  int status = 0;
  std::string failure;
  elastix_layer::FailureKind kind = elastix_layer::FailureKind::none;
};

// Registers `moving` onto `fixed` under `parameterMap` into `registration`; the output
// folder is kOutputFolder. An ITK exception from the library becomes status 100 with
// its description.
StageStatus runRegistration(elastix::ELASTIX & registration, ImagePointer fixed, ImagePointer moving,
                            ParameterMap parameterMap, bool performLogging, bool performCout);

// Resamples `image` with the transform parameter maps that `registration` found, into
// `transformation`. Failures as for runRegistration.
StageStatus runTransformation(transformix::TRANSFORMIX & transformation, ImagePointer image,
                              elastix::ELASTIX & registration, bool performLogging, bool performCout);

// Registers `moving` onto `fixed` under the parameter file and writes, each over
// fixed.extents.count() doubles in host order on the fixed volume's grid, `third`
// carried along with the transform found (transformix's result) to `carried` and the
// registered moving volume (elastix's result) to `registered`. All three images get the
// ITK spacing (spacing[1], spacing[0], spacing[2]), origin 0 and the identity direction;
// voxels go in as single precision and results come out as the doubles of whatever
// pixel type elastix wrote. `third` must have the moving volume's extents.
//
// Throws BridgeError, before writing any output, for an empty volume ("emptyVolume"),
// a third volume of another size ("sizeMismatch"), a spacing that is not positive and
// finite ("badSpacing"), an unreadable parameter file ("parameterFileNotRead"), a failed
// registration ("registrationFailed"), a registration that left no result image
// ("noResultImage") and a failed transformation ("transformationFailed"); failures of
// these two stages that need another remedy have identifiers of their own: a full
// temporary folder ("temporaryFolderFull"), Ctrl-C or kill ("interrupted") and a file
// that cannot be put into the output folder ("outputNotWritten").
void registerAndTransform(const HostVolume & moving, const HostVolume & fixed, const double spacing[3],
                          const HostVolume & third, double * carried, double * registered,
                          const char * parameterFileName);

}  // namespace warpbridge
