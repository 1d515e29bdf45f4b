% VOXFETCH  Read a volume file.
%
%   [VOXELS, SPACING, ORIGIN, DIRECTION, SZ] = VOXFETCH(FILENAME) reads the image file
%   FILENAME (NIfTI .nii/.nii.gz, Analyze .hdr/.img, NRRD .nrrd/.nhdr, MetaImage
%   .mha/.mhd, DICOM, VTK, GIPL, TIFF, PNG, JPEG, BMP, Bio-Rad, LSM, Stimulate) and returns
%
%     VOXELS     int32 X-by-Y-by-Z array; VOXELS(x+1, y+1, z+1) is the voxel at image
%                index (x, y, z). Voxels of other types are converted to int32 by ITK
%                (floating-point values are truncated).
%     SPACING    single 1-by-3, voxel spacing along x, y, z.
%     ORIGIN     single 1-by-3, physical position of the first voxel.
%     DIRECTION  double 1-by-9, the direction matrix row by row: element (i, j) of the
%                3-by-3 matrix, counted from 1, is DIRECTION(3*(i-1) + j). Column j holds
%                the direction cosines of image axis j.
%     SZ         uint32 1-by-3, the size [X Y Z]; a 2-D file gives [X Y 1].
%
%   The five outputs can be passed back to VOXSCRIBE unchanged (voxels as single):
%     [v, sp, org, dir, sz] = voxfetch('scan.nii');
%     voxscribe(single(v), sp, org, dir, sz, 'copy.nii.gz');
%
%   Errors carry identifiers such as voxfetch:fileNotRead (missing file, unknown format,
%   unreadable header), voxfetch:fileTooShort (the header claims more voxels than the file
%   holds), voxfetch:sizeTooLarge (the claimed volume does not fit in memory or in 32-bit
%   sizes), voxfetch:wrongClass (the name is not a char row) and voxfetch:tooManyOutputs.
%   A damaged header is refused before room for its voxels is made.
%
%   DICOM files are decoded by GDCM in a separate program, voxfetch_dicom_reader, which
%   must lie beside the voxfetch module file: GDCM ends its process on some damaged (and
%   some unusual) DICOM files, which then end in voxfetch:fileNotRead, saying the file is
%   damaged, instead of ending the host.
%
%   See also VOXSCRIBE.
