% WARPBRIDGE  Register two volumes with elastix and carry a third along.
%
%   [CARRIED, REGISTERED] = WARPBRIDGE(FIXED, MOVING, SPACING, THIRD, PARAMFILE)
%   registers MOVING onto FIXED with elastix under the parameter file PARAMFILE, then
%   applies the transform found to THIRD with transformix.
%
%   FIXED, MOVING  real double arrays (non-empty; a 2-D array is one slice, only the
%                  first three dimensions of a larger array are used). They may differ
%                  in size. (elastix's 3-D pyramids and interpolators need at least
%                  four slices, so a single slice normally fails in elastix.)
%   SPACING        real double, at least three positive finite values: the voxel size
%                  along rows, columns and slices (further elements are ignored). All
%                  volumes share it; their origin is 0 and their axes are not rotated.
%   THIRD          real double array of MOVING's size, in MOVING's space (a label map,
%                  another channel, or MOVING itself).
%   PARAMFILE      name of an elastix parameter file (char, ending in ".txt").
%
%   CARRIED        THIRD resampled with the transform found (transformix's result).
%   REGISTERED     MOVING resampled onto FIXED (elastix's result).
%   Both are double arrays of FIXED's size on FIXED's grid, holding the values elastix
%   wrote in its "ResultImagePixelType" (its default "short" truncates to integers;
%   use "float" to keep fractions). Voxels go to elastix in single precision.
%
%   The parameter file must set, besides what elastix's components need:
%     (FixedImageDimension 3)
%     (MovingImageDimension 3)
%     (ResultImagePixelType "float")      // or an integer type such as "short"
%   and leave "WriteResultImage" at "true" (its default). For example:
%     (Registration "MultiResolutionRegistration")
%     (Metric "AdvancedMattesMutualInformation")
%     (Transform "EulerTransform")
%     (Optimizer "AdaptiveStochasticGradientDescent")
%     (NumberOfResolutions 2)
%     (MaximumNumberOfIterations 200)
%   (see examples/rigid_params.txt for a complete rigid file).
%
%   If a folder named "output" exists in the current folder, elastix leaves its
%   iteration information and TransformParameters.0.txt there, replacing earlier ones;
%   otherwise nothing is written anywhere.
%
%   Errors carry identifiers: warpbridge:parameterFileNotRead (the file is missing or a
%   line is invalid; nothing is registered), warpbridge:registrationFailed,
%   warpbridge:noResultImage ("WriteResultImage" is not "true"),
%   warpbridge:transformationFailed, warpbridge:sizeMismatch (THIRD differs from
%   MOVING), warpbridge:emptyVolume, warpbridge:badSpacing, warpbridge:tooFewElements,
%   warpbridge:wrongClass, warpbridge:complexData, warpbridge:notEnoughInputs,
%   warpbridge:tooManyOutputs. Their messages say what went wrong, quoting elastix.
