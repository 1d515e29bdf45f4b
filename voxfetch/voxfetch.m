% VOXFETCH  Read a volume file.
%
%   [VOXELS, SPACING, ORIGIN, DIRECTION, SZ] = VOXFETCH(FILENAME) reads the image file
%   FILENAME and returns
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
%   Formats read, asked in this order whether they can read the file (the first that can
%   reads it), whatever other modules are loaded: Bio-Rad (.pic), DICOM (through GDCM),
%   MetaImage (.mha/.mhd), PNG, VTK (.vtk), GIPL (.gipl), LSM (.lsm), NIfTI and Analyze
%   (.nii, .nii.gz, .hdr/.img, .hdr with .img.gz), Stimulate (.spr/.sdt), JPEG, TIFF,
%   NRRD (.nrrd, .nhdr with its data files), BMP, HDF5 (.h5), MRC (.mrc), MINC (.mnc),
%   JPEG 2000 (.jp2, .j2k), GE 4.x and 5.x, Bruker 2dseq. Every file VOXSCRIBE writes
%   reads back. A file name may be relative to the current folder.
%
%   One call reads one file: the file that FILENAME names when the call starts (and the
%   data file that a header such as .mhd, .nhdr or .hdr names beside it) is opened once,
%   so a file that another program renames over FILENAME meanwhile is not seen. A file
%   written in place while it is read ends the call with voxfetch:fileChanged; read it
%   again once it is complete. A header and its data file replaced one after the other
%   (VOXSCRIBE renames the data file, then the header, into place) can be caught between
%   the two: such a read pairs the old header with the new data, without an error unless
%   the header has moved on by the end of the read. Only regular files are read: a
%   folder, a FIFO or a device (also behind a link) is refused before it is opened.
%
%   A read runs to its end: Ctrl-C takes effect only after it.
%
%   Errors carry identifiers such as voxfetch:fileNotRead (missing file, no permission, a
%   folder or other file that is not a regular one, unknown format, unreadable header),
%   voxfetch:fileChanged (the file was written while it was read), voxfetch:fileTooShort,
%   voxfetch:sizeTooLarge, voxfetch:outOfMemory (an allocation failed all the same),
%   voxfetch:wrongClass (the name is not a char row), voxfetch:badFileName (a name that
%   cannot be converted to bytes), voxfetch:notEnoughInputs, voxfetch:tooManyOutputs,
%   voxfetch:itkError, voxfetch:systemError (the system refused a file operation) and
%   voxfetch:internalError (a fault of this module: please report it).
%   Before room for the voxels is made, the size the header claims is checked against
%   what the file stores, and a damaged header is refused:
%     voxfetch:sizeTooLarge   an extent beyond 32 bits, or more memory than this
%                             process may still take (the machine's memory and swap,
%                             a memory cgroup's limit, ulimit -v and -d): the int32
%                             array and, beside it, the voxels as stored or the host's
%                             copy of the array.
%     voxfetch:fileTooShort   more voxel data, in the type and channel count the file
%                             stores them (a scaled int16 NIfTI file: 2 bytes a voxel),
%                             than its data files hold: raw data after the header or
%                             offset, what gzip data can decompress to (and, for .nii.gz
%                             and .img.gz, what they do decompress to), one value per
%                             two characters of ASCII data, one byte per two hexadecimal
%                             digits. Data files are found as the format finds them
%                             (NRRD's relative to the header's folder, numbered series
%                             included).
%     voxfetch:fileNotRead    also a NaN or infinite spacing, origin or direction in
%                             the axes the volume takes from the file.
%   These checks never refuse a file that ITK itself reads correctly.
%
%   DICOM files are decoded by GDCM in a separate program, voxfetch_dicom_reader, which
%   must lie beside the voxfetch module file: GDCM ends its process on some damaged (and
%   some unusual) DICOM files, which then end in voxfetch:fileNotRead, saying the file is
%   damaged, instead of ending the host.
%
%   See also VOXSCRIBE.
