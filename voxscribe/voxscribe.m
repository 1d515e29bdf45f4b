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
%   What each format keeps of the geometry (the voxels are always kept bit for bit):
%     .nii .nii.gz .hdr/.img .img.gz .hdr.gz (NIfTI)  spacing, origin, direction
%     .nrrd .nhdr (NRRD), .mha .mhd (MetaImage)       spacing, origin, direction
%     .h5 .hdf5 .hdf .h4 .hdf4 .he4 .he5 .hd5 (HDF5)  spacing, origin, direction
%     .gipl .gipl.gz, .vtk, .spr (Stimulate),
%     .mrc .rec (MRC)                                 spacing, origin; NO direction
%     .tif .tiff (TIFF)                               x and y spacing only: NO z
%                                                     spacing, origin or direction
%     .nia (NIfTI-1 ASCII)                            as NIfTI; ITK reads no .nia back
%   NIfTI, GIPL and MetaImage names must be in lower case, and so must .spr (ITK
%   reads Stimulate files only under that name); other upper-case names work.
%
%   How a file is replaced. The files are written under their final names in a
%   private folder (.voxscribe-XXXXXX) made in the target's folder, checked complete
%   (a full disk or a file-size limit makes the call fail), and then renamed into
%   place, the file named last: a failed call leaves no new file and the earlier
%   file(s) as they were, also for two-file formats. An existing file's permissions
%   and owner are kept. Beyond that:
%     - a symbolic link is followed, and the file it points to is written (its data
%       file beside it); the link stays. A data file (.raw, .img, .sdt) that is a
%       link is overwritten in place through the link;
%     - a file with several hard links, or owned by someone the caller cannot give a
%       new file to, is overwritten in place with the checked content, so its links
%       and owner stay (a failure while copying can leave it damaged);
%     - in a folder where no new file can be made, an existing file is overwritten in
%       place by the format's writer and then checked (a failed write can damage it);
%     - a FIFO, folder or device of that name is refused, and nothing is written;
%     - HDF5 is refused beforehand when the free space or the file-size limit cannot
%       hold the voxels uncompressed (ITK's HDF5 writer cannot fail cleanly there).
%   Headers that name their data file name it beside themselves (.nhdr, .mhd, .spr;
%   .hdr/.img by their common name); a .nia records its own absolute path.
%
%   Errors carry identifiers such as voxscribe:wrongClass (an input of the wrong class),
%   voxscribe:tooFewElements, voxscribe:badGeometry (a zero spacing or singular
%   direction) and voxscribe:fileNotWritten (unknown extension, a format that cannot hold
%   single-precision voxels, a folder that cannot be written, a full disk); and
%   voxscribe:complexData, voxscribe:badFileName (a name that cannot be converted to
%   bytes), voxscribe:notEnoughInputs, voxscribe:tooManyOutputs (it returns nothing),
%   voxscribe:outOfMemory, voxscribe:itkError, voxscribe:systemError (the system refused
%   a file operation) and voxscribe:internalError (a fault of this module: please report
%   it).
%
%   See also VOXFETCH.
