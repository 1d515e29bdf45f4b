// Not part of elastix's interface: what kind of failure a call of ELASTIX or TRANSFORMIX
// that returned non-zero had, for callers that treat some of them apart.
#pragma once

namespace elastix_layer {

enum class FailureKind {
  none,                   // the call succeeded
  failed,                 // the program or the layer failed; the message says why
  temporaryFolderFull,    // a file in the temporary folder came out incomplete
  interrupted,            // the program was ended by an interrupt or termination signal
  outputFolderNotWritten  // a file could not be put into the caller's output folder
};

}  // namespace elastix_layer
