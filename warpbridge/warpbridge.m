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
%   If a folder named "output" exists in the current folder, it gets the files that
%   the elastix program writes for PARAMFILE (iteration information, TransformParameters.0.txt,
%   and whatever else PARAMFILE asks for), byte for byte, replacing earlier ones; each
%   file is written whole under a temporary name and then renamed. Otherwise nothing is
%   written anywhere. elastix's files hold 6 or 10 decimals, but transformix is given
%   the full-precision values, so that CARRIED matches REGISTERED bit for bit when THIRD
%   is MOVING (except under "AutomaticTransformInitializationMethod" "CenterOfGravity",
%   whose centre of rotation elastix computes from the voxels and writes as text only).
%
%   Axes in elastix's terms (as in TransformParameters.0.txt): elastix's x runs along
%   the columns of the volumes, y along the rows, z along the slices. So SPACING(1),
%   the spacing of the rows, is elastix's y spacing, SPACING(2) its x spacing. A
%   translation (tx, ty, tz) in TransformParameters maps a point of FIXED to the point
%   of MOVING lying tx further along the columns, ty along the rows and tz along the
%   slices, in the units of SPACING; the origin (0, 0, 0) is the first voxel's centre.
%
%   Threads: elastix and transformix run with as many threads as the computer has
%   processors. The same computer repeats a result bit for bit; on another number of
%   cores a registration can give a slightly different result (some metrics, such as
%   Mattes mutual information with a B-spline transform, depend on it).
%
%   Errors carry identifiers: warpbridge:parameterFileNotRead (the file is missing,
%   not readable, not a regular file, far too large, or a line is invalid; nothing is
%   registered), warpbridge:registrationFailed, warpbridge:noResultImage
%   ("WriteResultImage" is not "true"), warpbridge:transformationFailed,
%   warpbridge:temporaryFolderFull (the temporary folder, $TMPDIR or /tmp, has no room
%   left for elastix's files), warpbridge:interrupted (Ctrl-C, or elastix or
%   transformix was ended with kill), warpbridge:outputNotWritten (a file could not be put into "output"),
%   warpbridge:unsupportedResultType (a result image of a pixel type that cannot be
%   returned), warpbridge:resultGridMismatch (a result image not on FIXED's grid),
%   warpbridge:sizeMismatch (THIRD differs from MOVING), warpbridge:emptyVolume,
%   warpbridge:badSpacing, warpbridge:tooFewElements, warpbridge:wrongClass,
%   warpbridge:complexData, warpbridge:badFileName (a name that cannot be converted to bytes),
%   warpbridge:notEnoughInputs, warpbridge:tooManyOutputs, warpbridge:outOfMemory,
%   warpbridge:itkError, warpbridge:systemError (the system refused a file operation)
%   and warpbridge:internalError (a fault of this module: please report it). Their
%   messages say what went wrong, quoting elastix.
