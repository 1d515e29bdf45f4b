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
%   Inputs after the second are ignored. Errors carry identifiers such as
%   tonealign:notEnoughInputs, tonealign:wrongClass (not a double array),
%   tonealign:complexData, tonealign:tooFewElements (an empty input),
%   tonealign:tooManyOutputs and tonealign:itkError (the filter failed).
