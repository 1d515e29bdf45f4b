% TONEALIGN  Match the grey-value histogram of a volume to a reference volume.
%
%   MATCHED = TONEALIGN(SOURCE, REFERENCE) returns SOURCE with its grey values remapped
%   so that its histogram follows that of REFERENCE. SOURCE and REFERENCE are real,
%   non-empty double arrays of any sizes (they need not agree); a 2-D array is one slice
%   and only the first three dimensions of a larger array are used. MATCHED is a double
%   array of SOURCE's first three dimensions, each voxel at the position of the source
%   voxel it was mapped from.
%
%   The mapping is ITK's histogram matching with 1024 histogram levels and 7 match
%   points, with voxels below each volume's mean intensity (the background) left out of
%   the histograms. It is piecewise linear between matching quantiles, so a source's
%   minimum and maximum map onto the reference's minimum and maximum.
%
%     a = repmat([0 100 200], 4, 4, 4);
%     m = tonealign(a, 2 * a);          % m is 2 * a, to within the bin resolution
%
%   Both volumes must be finite: the histograms, the range and the mean are taken over
%   every voxel, so a single NaN or Inf would turn the result into NaN. A volume holding
%   any is refused (tonealign:nonFiniteData, with the count). Replace them first, or, to
%   keep NaN outside a mask, match only the finite voxels (their shape does not matter):
%
%     s(~isfinite(s)) = 0;                   % or:
%     ok = isfinite(s);  m = s;  m(ok) = tonealign(s(ok), r(isfinite(r)));
%
%   Inputs after the second are ignored. Errors carry identifiers such as
%   tonealign:notEnoughInputs, tonealign:wrongClass (not a double array),
%   tonealign:complexData, tonealign:tooFewElements (an empty input),
%   tonealign:nonFiniteData (NaN or Inf in an input), tonealign:tooManyOutputs,
%   tonealign:itkError (the filter failed), tonealign:outOfMemory,
%   tonealign:systemError and tonealign:internalError (a fault of this module: please
%   report it).
