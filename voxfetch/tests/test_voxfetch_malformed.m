function test_voxfetch_malformed()
% Damaged image files never take the host down: small valid .nii, .nii.gz, .mha and .nrrd
% files are damaged in their headers (fields set to absurd values, sizes that claim far
% more voxels than the file holds), truncated or overwritten with random bytes, and each
% is read by voxfetch in this one Octave process. Each read returns a volume whose size
% matches its fifth output, or ends in a voxfetch: error; claims the file cannot hold are
% refused by their own identifiers, truncated data is never read as if it were whole.
% Every case is printed before it is read, so the last line before a crash names it.
  folder = make_test_folder('voxfetch_malformed');
  rand('state', 1093);  % fixed, so that a failing case can be made again
  cases = {};
  for format = {'nii', 'nii.gz', 'mha', 'nrrd'}
    cases = [cases; format_cases(folder, format{1})];
  end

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
