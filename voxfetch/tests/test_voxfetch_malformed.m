function test_voxfetch_malformed()
% Damaged image files never take the host down: small valid .nii, .nii.gz, .mha and .nrrd
% files, and real DICOM files (pydicom's samples, when python3-pydicom is installed), are
% damaged in their headers (fields set to absurd values, sizes that claim far more voxels
% than the file holds), truncated or overwritten with random bytes, and each is read by
% voxfetch in this one Octave process. Each read returns a volume whose size
% matches its fifth output, or ends in a voxfetch: error; claims the file cannot hold are
% refused by their own identifiers, truncated data is never read as if it were whole
% (but for DICOM files cut in their voxels, which GDCM reads as plain ITK has it).
% Every case is printed before it is read, so the last line before a crash names it.
  folder = make_test_folder('voxfetch_malformed');
  rand('state', 1093);  % fixed, so that a failing case can be made again
  cases = {};
  for format = {'nii', 'nii.gz', 'mha', 'nrrd'}
    cases = [cases; format_cases(folder, format{1})];
  end
  cases = [cases; dicom_cases(folder)];

  failures = {};
  for k = 1:rows(cases)
    [file, what, expected] = cases{k, :};
    printf('%3d %s: %s\n', k, file, what);
    fflush(stdout);
    problem = read_problem(fullfile(folder, file), expected);
    if ~isempty(problem)
      failures{end + 1} = sprintf('%s (%s): %s', file, what, problem);
    end
  end
  printf('%d damaged files read, %d failed\n', rows(cases), numel(failures));
  if ~isempty(failures)
    error('test:malformed', '%s\n', failures{:});
  end
end

% Expectations: 'any' (a read or a voxfetch: error), 'error' (a voxfetch: error),
% 'refused' (voxfetch:fileTooShort or voxfetch:sizeTooLarge).
function problem = read_problem(file, expected)
  problem = '';
  try
    [v, ~, ~, ~, sz] = voxfetch(file);
  catch err
    if strcmp(expected, 'refused') && ~any(strcmp(err.identifier, {'voxfetch:fileTooShort', 'voxfetch:sizeTooLarge'}))
      problem = sprintf('expected a refused size, got %s: %s', err.identifier, err.message);
    elseif ~strncmp(err.identifier, 'voxfetch:', 9)
      problem = sprintf('unidentified error %s: %s', err.identifier, err.message);
    end
    return;
  end
  if ~strcmp(expected, 'any')
    problem = sprintf('read a %s volume, expected an error', mat2str(size(v)));
  elseif ~isequal([size(v, 1), size(v, 2), size(v, 3)], double(sz)) || ~isa(v, 'int32')
    problem = sprintf('read a %s %s volume, its size output says %s', mat2str(size(v)), class(v), mat2str(sz));
  end
end

function cases = format_cases(folder, format)
  base = fullfile(folder, ['valid.' format]);
  voxscribe(single(reshape(1:60, 3, 4, 5)), single([1 1 1]), single([0 0 0]), eye(3), [], base);
  compressed = strcmp(format, 'nii.gz');
  prefix = strrep(format, '.', '');  % distinct names: x.nii and x.nii.gz stand in for each other
  if compressed
    original = gunzip(base, fullfile(folder, 'unpacked'));
    header_bytes = read_bytes(original{1});
  else
    header_bytes = read_bytes(base);
  end
  if strncmp(format, 'nii', 3)
    header_cases = nifti_mutations();
  else
    header_cases = text_mutations(format);
  end

  cases = cell(0, 3);
  for k = 1:rows(header_cases)
    [what, mutate, expected] = header_cases{k, :};
    file = sprintf('%s-header%02d.%s', prefix, k, format);
    write_case(folder, file, mutate(header_bytes), compressed);
    cases(end + 1, :) = {file, what, expected};
  end
  % Damage to the file as stored: for .nii.gz that is the compressed stream.
  file_cases = stored_mutations(read_bytes(base), compressed);
  for k = 1:rows(file_cases)
    [what, bytes, expected] = file_cases{k, :};
    file = sprintf('%s-stored%02d.%s', prefix, k, format);
    write_bytes(fullfile(folder, file), bytes);
    cases(end + 1, :) = {file, what, expected};
  end
end

% Header fields of NIfTI-1 (little-endian, as written here): sizeof_hdr at byte 0, dim
% (eight int16) at 40, datatype 70, bitpix 72, pixdim (eight float32) at 76, vox_offset
% 108, scl_slope 112, magic 344. The valid file holds 3 x 4 x 5 float32 voxels.
function m = nifti_mutations()
  put_field = @put;  % a handle: the anonymous functions below are called from elsewhere
  dims = @(varargin) @(b) put_field(b, 40, int16([numel(varargin), varargin{:}]));
  field = @(offset, value) @(b) put_field(b, offset, value);
  m = {
    'dim 30000^3 (a terabyte)',           dims(30000, 30000, 30000),           'refused'
    'dim 32767 x 4 x 5',                  dims(32767, 4, 5),                   'refused'
    'dim 3 x 4 x 6',                      dims(3, 4, 6),                       'refused'
    'dim 3 x 4 x 5 x 30000',              dims(3, 4, 5, 30000),                'refused'
    'dim 3 x 4 x 5 x 1 x 30000',          dims(3, 4, 5, 1, 30000),             'refused'
    'dim 3 x 4 x 4 (fewer voxels)',       dims(3, 4, 4),                       'any'
    'dim 0 x 4 x 5',                      dims(0, 4, 5),                       'any'
    'dim -3 x 4 x 5',                     dims(-3, 4, 5),                      'any'
    'dim -30000 x -30000 x 5',            dims(-30000, -30000, 5),             'any'
    'dim[0] = 0',                         field(40, int16(0)),                 'any'
    'dim[0] = 8',                         field(40, int16(8)),                 'any'
    'dim[0] = -1',                        field(40, int16(-1)),                'any'
    'dim[0] = 7, dims 1..7 = 30000',      field(40, int16([7, repmat(30000, 1, 7)])), 'any'
    'datatype 64 (double)',               field(70, int16(64)),                'refused'
    'datatype 1536 (float128)',           field(70, int16(1536)),              'error'
    'datatype 1792 (complex128)',         field(70, int16(1792)),              'refused'
    'datatype 128 (RGB)',                 field(70, int16(128)),               'any'
    'datatype 2 (uint8)',                 field(70, int16(2)),                 'any'
    'datatype 1 (binary)',                field(70, int16(1)),                 'any'
    'datatype 0',                         field(70, int16(0)),                 'any'
    'datatype -1',                        field(70, int16(-1)),                'any'
    'datatype 32767',                     field(70, int16(32767)),             'any'
    'bitpix 0',                           field(72, int16(0)),                 'any'
    'bitpix 64',                          field(72, int16(64)),                'any'
    'bitpix -8',                          field(72, int16(-8)),                'any'
    'pixdim NaN, 0, -1, Inf',             field(80, single([NaN 0 -1 Inf])),   'any'
    'pixdim[1] NaN',                      field(80, single(NaN)),              'any'
    'pixdim 3e38 x 3',                    field(80, single([3e38 3e38 3e38])), 'any'
    % ITK's NIfTI code hands these to VNL, which aborts the process on NaN or infinity.
    'srow_x NaN',                         field(280, single(NaN)),             'error'
    'srow_y Inf',                         field(296, single(Inf)),             'error'
    'srow 3e38',                          field(280, single([3e38 3e38 3e38])), 'any'
    'quatern_b Inf, qoffset_x NaN',       field(256, single([Inf 0 0 NaN])),   'any'
    'vox_offset 0',                       field(108, single(0)),               'any'
    'vox_offset 351',                     field(108, single(351)),             'any'
    'vox_offset 356',                     field(108, single(356)),             'refused'
    'vox_offset 1e9',                     field(108, single(1e9)),             'refused'
    'vox_offset 3e38',                    field(108, single(3e38)),            'any'
    'vox_offset -352',                    field(108, single(-352)),            'any'
    'vox_offset NaN',                     field(108, single(NaN)),             'any'
    'vox_offset Inf',                     field(108, single(Inf)),             'any'
    'scl_slope NaN, scl_inter Inf',       field(112, single([NaN Inf])),       'any'
    'scl_slope 1e30',                     field(112, single(1e30)),            'any'
    'sizeof_hdr 0',                       field(0, int32(0)),                  'any'
    'sizeof_hdr 540 (NIfTI-2)',           field(0, int32(540)),                'any'
    'magic "ni1"',                        field(344, uint8('ni1')),            'any'
    'magic "n+2"',                        field(344, uint8('n+2')),            'any'
  };
end

function m = text_mutations(format)
  if strcmp(format, 'mha')
    size_line = '^DimSize = .*$';  size_key = 'DimSize = ';
    m = {
      'NDims = 0',                          replace_line('^NDims = .*$', 'NDims = 0'),                        'any'
      'NDims = 1',                          replace_line('^NDims = .*$', 'NDims = 1'),                        'any'
      'NDims = 10',                         replace_line('^NDims = .*$', 'NDims = 10'),                       'any'
      'NDims = -3',                         replace_line('^NDims = .*$', 'NDims = -3'),                       'any'
      'ElementType = MET_DOUBLE',           replace_line('^ElementType = .*$', 'ElementType = MET_DOUBLE'),   'error'
      'ElementType = MET_BOGUS',            replace_line('^ElementType = .*$', 'ElementType = MET_BOGUS'),    'any'
      'ElementNumberOfChannels = 1000000',  replace_line('^ElementType', "ElementNumberOfChannels = 1000000\nElementType"), 'refused'
      'ElementNumberOfChannels = -1',       replace_line('^ElementType', "ElementNumberOfChannels = -1\nElementType"), 'any'
      'HeaderSize = 100000',                replace_line('^ElementType', "HeaderSize = 100000\nElementType"),  'error'
      'HeaderSize = -5',                    replace_line('^ElementType', "HeaderSize = -5\nElementType"),      'any'
      % Known silent wrong reads, inside ITK's MetaImage code: voxels that do not inflate
      % and a list of data files that do not exist come back as a volume.
      'CompressedData = True',              replace_line('^CompressedData = .*$', 'CompressedData = True'),   'any'
      'BinaryData = False',                 replace_line('^BinaryData = .*$', 'BinaryData = False'),          'any'
      'ElementSpacing = nan 0 -inf',        replace_line('^ElementSpacing = .*$', 'ElementSpacing = nan 0 -inf'), 'any'
      'TransformMatrix = 0 0 0 0 0 0 0 0 0', replace_line('^TransformMatrix = .*$', 'TransformMatrix = 0 0 0 0 0 0 0 0 0'), 'any'
      'ElementDataFile = missing.raw',      replace_line('^ElementDataFile = .*$', 'ElementDataFile = missing.raw'), 'error'
      'ElementDataFile = LIST',             replace_line('^ElementDataFile = .*$', 'ElementDataFile = LIST'),  'any'
      'no ElementDataFile line',            replace_line('^ElementDataFile = .*$', ''),                        'any'
    };
  else
    size_line = '^sizes: .*$';  size_key = 'sizes: ';
    m = {
      'dimension: 0',                       replace_line('^dimension: .*$', 'dimension: 0'),                   'any'
      'dimension: 1',                       replace_line('^dimension: .*$', 'dimension: 1'),                   'any'
      'dimension: 17',                      replace_line('^dimension: .*$', 'dimension: 17'),                  'any'
      'type: double',                       replace_line('^type: .*$', 'type: double'),                        'error'
      'type: bogus',                        replace_line('^type: .*$', 'type: bogus'),                         'any'
      % zlib reads data that is not gzip as it is: these are the right voxels.
      'encoding: gzip',                     replace_line('^encoding: .*$', 'encoding: gzip'),                  'any'
      'encoding: bzip2',                    replace_line('^encoding: .*$', 'encoding: bzip2'),                 'error'
      'encoding: ascii',                    replace_line('^encoding: .*$', 'encoding: ascii'),                 'any'
      'encoding: hex',                      replace_line('^encoding: .*$', 'encoding: hex'),                   'any'
      'encoding: bogus',                    replace_line('^encoding: .*$', 'encoding: bogus'),                 'any'
      'byte skip: 100000',                  replace_line('^encoding', "byte skip: 100000\nencoding"),          'error'
      'byte skip: -1',                      replace_line('^encoding', "byte skip: -1\nencoding"),              'any'
      'line skip: 1000',                    replace_line('^encoding', "line skip: 1000\nencoding"),            'error'
      'data file: missing.raw',             replace_line('^encoding', "data file: missing.raw\nencoding"),     'error'
      'data file: p%d.raw 1 1000000000 1',  replace_line('^encoding', "data file: p%d.raw 1 1000000000 1\nencoding"), 'error'
      'data file: p%s.raw 1 2 1',           replace_line('^encoding', "data file: p%s.raw 1 2 1\nencoding"),   'error'
      'data file: p%d%n.raw 1 2 1',         replace_line('^encoding', "data file: p%d%n.raw 1 2 1\nencoding"), 'error'
      'space directions: (0,0,0) none none', replace_line('^space directions: .*$', 'space directions: (0,0,0) none none'), 'any'
      'space origin: (nan,inf,x)',          replace_line('^space origin: .*$', 'space origin: (nan,inf,x)'),   'any'
      'kinds: RGBA-color domain domain',    replace_line('^kinds: .*$', 'kinds: RGBA-color domain domain'),   'any'
    };
  end
  sizes = {
    '30000 30000 30000 (a terabyte)', 'refused'
    % ITK's NRRD code refuses this one itself, as too large for size_t.
    '10000000 10000000 10000000',     'error'
    '4294967297 1 1',                 'refused'
    '18446744073709551617 1 1',       'any'
    '300 400 500',                    'refused'
    '3 4 6',                          'error'
    '3 4 4 (fewer voxels)',           'any'
    '0 4 5',                          'any'
    '-3 4 5',                         'any'
    '3 4',                            'any'
    '3 4 5 30000',                    'any'
    'x y z',                          'any'
  };
  for k = 1:rows(sizes)
    value = regexprep(sizes{k, 1}, ' \(.*\)$', '');
    m(end + 1, :) = {[size_key sizes{k, 1}], replace_line(size_line, [size_key value]), sizes{k, 2}};
  end
end

% GDCM, which reads DICOM, ends its process through assert() on many damaged files (and
% on some real ones): a truncated file, a cut file meta group, SamplesPerPixel 0, ... Here
% each of those ends in a voxfetch: error. The valid files are pydicom's: explicit VR
% little endian with the file preamble (CT_small.dcm, MR_small.dcm), and a multi-frame
% dose in implicit VR (rtdose.dcm).
function cases = dicom_cases(folder)
  cases = cell(0, 3);
  samples = '/usr/lib/python3/dist-packages/pydicom/data/test_files';
  if ~exist(samples, 'dir')
    printf('pydicom''s sample files are missing (python3-pydicom): no DICOM cases\n');
    return;
  end
  % Real files that GDCM stops on.
  for name = {'rtdose_1frame.dcm', 'rtdose_expb_1frame.dcm', 'rtdose_rle_1frame.dcm', 'dicomdirtests/DICOMDIR-nooffset'}
    file = ['dcm-real-' strrep(name{1}, '/', '-')];
    copyfile(fullfile(samples, name{1}), fullfile(folder, file));
    cases(end + 1, :) = {file, 'a real file that GDCM stops on', 'error'};
  end
  for base = {'CT_small.dcm', 'MR_small.dcm', 'rtdose.dcm'}
    bytes = read_bytes(fullfile(samples, base{1}));
    prefix = ['dcm-' strtok(base{1}, '.')];
    if ~strcmp(base{1}, 'rtdose.dcm')
      mutations = dicom_element_mutations();
      for k = 1:rows(mutations)
        [what, group, element, vr, value, expected] = mutations{k, :};
        file = sprintf('%s-element%02d.dcm', prefix, k);
        write_bytes(fullfile(folder, file), put_element(bytes, group, element, vr, value));
        cases(end + 1, :) = {file, what, expected};
      end
    end
    % Random bytes where GDCM parses: in the data elements before the voxels.
    pixel_data = strfind(char(bytes'), char([224 127 16 0]));  % tag (7FE0,0010), little-endian
    header_end = pixel_data(end);
    for trial = 1:30
      positions = unique(randi(header_end, 1, randi(8)));
      damaged = bytes;
      damaged(positions) = uint8(randi([0 255], size(positions)));
      file = sprintf('%s-random%02d.dcm', prefix, trial);
      write_bytes(fullfile(folder, file), damaged);
      cases(end + 1, :) = {file, sprintf('bytes %s set', mat2str(positions)), 'any'};
    end
    % Cut before the voxels, no image is left; GDCM reads some files cut in their voxels
    % as images (pydicom's MR_truncated.dcm is one), and stops on others.
    n = numel(bytes);
    for keep = unique([100, 131, 132, 140, 200, 400, header_end, floor(n / 2), n - 100, n - 1])
      file = sprintf('%s-truncated%06d.dcm', prefix, keep);
      write_bytes(fullfile(folder, file), bytes(1:keep));
      expected = merge(keep <= header_end, 'error', 'any');
      cases(end + 1, :) = {file, sprintf('truncated to %d of %d bytes', keep, n), expected};
    end
  end
end

% Data elements of explicit VR little endian (tag, VR, 16-bit length, value) given a new
% value. 'error' marks those that GDCM (or ITK's GDCM IO) stops on through assert().
function m = dicom_element_mutations()
  us = @(v) typecast(uint16(v), 'uint8');
  m = {
    'SamplesPerPixel 0',                    40, 2,   'US', us(0),                 'error'
    'SamplesPerPixel 2',                    40, 2,   'US', us(2),                 'error'
    'SamplesPerPixel 3',                    40, 2,   'US', us(3),                 'any'
    'BitsAllocated 32',                     40, 256, 'US', us(32),                'error'
    'BitsAllocated 0',                      40, 256, 'US', us(0),                 'any'
    'BitsAllocated 7',                      40, 256, 'US', us(7),                 'any'
    'BitsAllocated 64',                     40, 256, 'US', us(64),                'any'
    'BitsStored 40',                        40, 257, 'US', us(40),                'any'
    'PixelRepresentation 5',                40, 259, 'US', us(5),                 'any'
    'PhotometricInterpretation RGB',        40, 4,   'CS', 'RGB',                 'any'
    'PhotometricInterpretation PALETTE COLOR', 40, 4, 'CS', 'PALETTE COLOR',      'error'
    'PhotometricInterpretation BOGUS',      40, 4,   'CS', 'BOGUS',               'any'
    'Rows 0',                               40, 16,  'US', us(0),                 'any'
    'Rows 65535',                           40, 16,  'US', us(65535),             'any'
    'PixelSpacing nan\nan',                40, 48,  'DS', 'nan\nan',            'any'
    'PixelSpacing 0\0',                    40, 48,  'DS', '0\0',                'any'
    'ImageOrientationPatient all 0',        32, 55,  'DS', '0\0\0\0\0\0',    'any'
    'ImageOrientationPatient nan',          32, 55,  'DS', 'nan\0\0\0\1\0',  'any'
    'ImagePositionPatient nan\inf\0',     32, 50,  'DS', 'nan\inf\0',         'any'
    'TransferSyntaxUID 1.2.3.4',            2,  16,  'UI', '1.2.3.4',             'any'
    'TransferSyntaxUID implicit',           2,  16,  'UI', '1.2.840.10008.1.2',   'any'
    'TransferSyntaxUID RLE',                2,  16,  'UI', '1.2.840.10008.1.2.5', 'any'
    'TransferSyntaxUID JPEG 2000',          2,  16,  'UI', '1.2.840.10008.1.2.4.90', 'any'
    'MediaStorageSOPClassUID 1.2.3',        2,  2,   'UI', '1.2.3',               'any'
    % The file meta group's length, and an element of it, no longer where they end.
    'FileMetaInformationGroupLength 0',     2,  0,   'UL', typecast(uint32(0), 'uint8'), 'any'
    'FileMetaInformationGroupLength 2^31',  2,  0,   'UL', typecast(uint32(2^31), 'uint8'), 'any'
    'ImplementationVersionName empty',      2,  19,  'SH', '',                    'any'
  };
end

% The file with the data element (group, element) of value representation `vr` given
% `value` (text is padded to an even length as DICOM pads it).
function bytes = put_element(bytes, group, element, vr, value)
  key = [typecast(uint16([group element]), 'uint8'), uint8(vr)];
  at = strfind(char(bytes'), char(key));
  if isempty(at)
    error('test:noElement', 'no element (%04X,%04X) %s in the sample file', group, element, vr);
  end
  at = at(1);
  old_length = double(typecast(bytes(at + 6:at + 7)', 'uint16'));
  value = uint8(value(:));
  if mod(numel(value), 2)
    value(end + 1) = merge(strcmp(vr, 'UI'), 0, 32);
  end
  bytes = [bytes(1:at + 5); typecast(uint16(numel(value)), 'uint8')'; value; bytes(at + 8 + old_length:end)];
end

% Truncations and random bytes, on the bytes of the file as stored.
function m = stored_mutations(bytes, compressed)
  n = numel(bytes);
  m = cell(0, 3);
  lengths = unique([0, 10, 100, 347, 348, 352, floor(n / 2), n - 4, n - 1]);
  for keep = lengths(lengths < n)
    % Cut within gzip's 8-byte trailer (checksum and length), the voxels are all there.
    expected = merge(compressed && keep >= n - 8, 'any', 'error');
    m(end + 1, :) = {sprintf('truncated to %d of %d bytes', keep, n), bytes(1:keep), expected};
  end
  for trial = 1:30
    positions = unique(randi(n, 1, randi(8)));
    values = uint8(randi([0 255], size(positions)));
    damaged = bytes;
    damaged(positions) = values;
    m(end + 1, :) = {sprintf('bytes %s set to %s', mat2str(positions), mat2str(values)), damaged, 'any'};
  end
end

% A header line replaced. The valid MetaImage and NRRD files end in their 60 float32
% voxels, 240 bytes; the text is what comes before.
function mutate = replace_line(pattern, replacement)
  header = @(bytes) char(bytes(1:end - 240)');
  mutate = @(bytes) [uint8(regexprep(header(bytes), pattern, replacement, 'lineanchors', 'dotexceptnewline', 'once'))'; bytes(end - 239:end)];
end

function bytes = put(bytes, offset, value)
  raw = typecast(value(:)', 'uint8');
  bytes(offset + (1:numel(raw))) = raw;
end

function write_case(folder, file, bytes, compressed)
  if ~compressed
    write_bytes(fullfile(folder, file), bytes);
    return;
  end
  unpacked = fullfile(folder, file(1:end - 3));
  write_bytes(unpacked, bytes);
  gzip(unpacked);
  delete(unpacked);
end

function write_bytes(file, bytes)
  f = fopen(file, 'w');
  fwrite(f, bytes, 'uint8');
  fclose(f);
end
