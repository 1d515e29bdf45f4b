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
%   One call reads one file: the file that FILENAME names when the call starts (and the
%   data file that a header such as .mhd, .nhdr or .hdr names beside it) is opened once,
%   so a file that another program renames over FILENAME meanwhile is not seen. A file
%   written in place while it is read ends the call with voxfetch:fileChanged; read it
%   again once it is complete. Only regular files are read: a folder, a FIFO or a device
%   (also behind a link) is refused before it is opened.
%
%   A read runs to its end: Ctrl-C takes effect only after it.
%
%   Errors carry identifiers such as voxfetch:fileNotRead (missing file, no permission, a
%   folder or other file that is not a regular one, unknown format, unreadable header),
%   voxfetch:fileChanged (the file was written while it was read), voxfetch:fileTooShort
%   (the header claims more voxels than the file holds), voxfetch:sizeTooLarge (the
%   claimed volume does not fit in 32-bit sizes, or in the memory that this process may
%   still take: the machine's memory and swap, a memory cgroup's limit, ulimit -v and
%   -d, counting the int32 array twice, as the host copies it), voxfetch:outOfMemory (an
%   allocation failed all the same), voxfetch:wrongClass (the name is not a char row) and
%   voxfetch:tooManyOutputs. A damaged header is refused before room for its voxels is
%   made.
%
%   See also VOXSCRIBE.
