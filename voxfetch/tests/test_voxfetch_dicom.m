function test_voxfetch_dicom()
% DICOM files that GDCM stops on (through assert(), which would end the host) end in
% voxfetch:fileNotRead saying the file is damaged, and the host goes on reading DICOM
% files. The files are pydicom's samples (python3-pydicom). Only voxfetch is loaded here:
% voxfetch's voxels against plain ITK's are compared by the GoogleTest cases.
  samples = '/usr/lib/python3/dist-packages/pydicom/data/test_files';
  if ~exist(samples, 'dir')
    printf('pydicom''s sample files are missing (python3-pydicom): nothing to test\n');
    return;
  end
  for name = {'rtdose_1frame.dcm', 'rtdose_expb_1frame.dcm', 'rtdose_rle_1frame.dcm', 'dicomdirtests/DICOMDIR-nooffset'}
    file = fullfile(samples, name{1});
    expect_error(@() voxfetch(file), 'voxfetch:fileNotRead');
    try
      voxfetch(file);
    catch err
      assert(~isempty(strfind(err.message, 'damaged')) && ~isempty(strfind(err.message, file)), err.message);
    end
    % The host still reads DICOM: one frame, and many.
    [v, spacing, ~, ~, sz] = voxfetch(fullfile(samples, 'MR_small.dcm'));
    assert(isa(v, 'int32') && isequal(size(v), [64 64]) && isequal(sz, uint32([64 64 1])));
    assert(isequal(spacing, single([0.3125 0.3125 1])));
    [v, spacing, ~, ~, sz] = voxfetch(fullfile(samples, 'rtdose.dcm'));
    assert(isequal(size(v), [10 10 15]) && isequal(sz, uint32([10 10 15])));
    assert(isequal(spacing, single([10 10 5])));
  end
  % The same image in other transfer syntaxes reads the same.
  reference = voxfetch(fullfile(samples, 'MR_small.dcm'));
  for name = {'MR_small_implicit.dcm', 'MR_small_bigendian.dcm', 'MR_small_RLE.dcm', 'MR_small_jpeg_ls_lossless.dcm'}
    assert(isequal(voxfetch(fullfile(samples, name{1})), reference), name{1});
  end
end
