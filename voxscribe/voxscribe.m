% VOXSCRIBE  Write a single-precision volume to an image file.
%
%   VOXSCRIBE(VOXELS, SPACING, ORIGIN, DIRECTION, IGNORED, FILENAME) writes VOXELS, a
%   real single X-by-Y-by-Z array (a 2-D array is one slice; dimensions beyond the third
%   are not written), to FILENAME. The extension chooses the format: .nii, .nii.gz
%   (NIfTI), .nrrd/.nhdr (NRRD), .mha/.mhd (MetaImage), .vtk, .gipl, .tif, .h5 (HDF5),
%   .mrc and others that can store single-precision voxels (not .png, .jpg or .bmp).
%
%     SPACING    real single, at least 3 elements: spacing along x, y, z.
%     ORIGIN     real single, at least 3 elements: position of the first voxel.
%     DIRECTION  real double, at least 9 elements, read in storage order as the
%                direction matrix row by row (element (i, j) at position 3*(i-1) + j),
%                so voxfetch's 1-by-9 output can be passed back unchanged. For a 3-by-3
%                matrix D this means that row k of D is the direction of the k-th array
%                index: eye(3) is the identity direction.
%     IGNORED    any value, not read; holds the place of voxfetch's fifth output.
%     FILENAME   char row vector.
%
%   Example, a round trip:
%     [v, sp, org, dir, sz] = voxfetch('scan.nii');
%     voxscribe(single(v), sp, org, dir, sz, 'copy.nii.gz');
%
%   Errors carry identifiers such as voxscribe:wrongClass (an input of the wrong class),
%   voxscribe:tooFewElements, voxscribe:badGeometry (a zero spacing or singular
%   direction) and voxscribe:fileNotWritten (unknown extension, a format that cannot hold
%   single-precision voxels, a folder that cannot be written).
%
%   See also VOXFETCH.
