function test_voxfetch_formats()
% What voxfetch reads depends on nothing else the host has loaded, and reading prints
% nothing. Files that voxscribe writes, in every format it writes, are read in a fresh
% host by bare names from their own folder: first a MetaImage file written here byte by
% byte (so no ITK code has run in that host before voxfetch's first call), a file of no
% known format and an Analyze 7.5 file (which ITK's NIfTI IO warns about), then each
% written file, once before voxscribe is loaded, once after,
% and once after voxfetch was unloaded and loaded again. Each read gives the voxels
% written, and the host's stderr stays empty.
  folder = make_test_folder('voxfetch_formats');
  voxels = reshape(single(1:24) - 7, 4, 3, 2);
  names = {'v.nii', 'v.nii.gz', 'v.hdr', 'v.nrrd', 'n.nhdr', 'v.mha', 'm.mhd', 'v.h5', 'v.mrc', ...
           'v.vtk', 'v.gipl', 'v.tif', 'v.spr'};
  for k = 1:numel(names)
    voxscribe(voxels, single([1 1 1]), single([0 0 0]), eye(3), [], fullfile(folder, names{k}));
  end
  f = fopen(fullfile(folder, 'first.mha'), 'w');
  fprintf(f, 'ObjectType = Image\nNDims = 3\nDimSize = 2 2 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n');
  fwrite(f, uint8([1 2 3 4]));
  fclose(f);
  write_analyze(fullfile(folder, 'analyze'), int16(reshape(-11:12, 4, 3, 2)));
  f = fopen(fullfile(folder, 'notes.txt'), 'w');
  fputs(f, 'not an image');
  fclose(f);

  modules = fileparts(which('voxfetch'));
  helpers = fileparts(which('expect_error'));
  script = fullfile(folder, 'fresh_host.m');
  f = fopen(script, 'w');
  fprintf(f, 'addpath(''%s''); addpath(''%s''); cd(''%s'');\n', modules, helpers, folder);
  fprintf(f, 'names = {%s};\n', strjoin(strcat('''', names, ''''), ', '));
  fprintf(f, '%s\n', ...
    'assert(isequal(voxfetch(''first.mha''), int32([1 3; 2 4])));', ...
    'expect_error(@() voxfetch(''notes.txt''), ''voxfetch:fileNotRead'');', ...
    'assert(isequal(voxfetch(''analyze.hdr''), int32(reshape(-11:12, 4, 3, 2))));', ...
    'expected = int32(reshape(single(1:24) - 7, 4, 3, 2));', ...
    'read_all = @() cellfun(@voxfetch, names, ''UniformOutput'', false);', ...
    'before = read_all();', ...
    'assert(all(cellfun(@(v) isequal(v, expected), before)), ''a file read wrongly before voxscribe was loaded'');', ...
    'voxscribe(single(1), single([1 1 1]), single([0 0 0]), eye(3), [], ''loaded.nii'');', ...
    'assert(isequal(read_all(), before), ''voxscribe changed what voxfetch reads'');', ...
    'clear voxfetch', ...
    'assert(isequal(read_all(), before), ''a reloaded voxfetch reads differently'');', ...
    'clear mex', ...
    'assert(isequal(read_all(), before));', ...
    'printf(''fresh host: all read\n'');');
  fclose(f);

  octave = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  stderr_file = fullfile(folder, 'stderr.txt');
  [status, output] = system(sprintf('"%s" -H --no-gui --norc --quiet "%s" 2> "%s"', octave, script, stderr_file));
  printed = fileread(stderr_file);
  printf('%s', output);
  assert(status == 0 && ~isempty(strfind(output, 'fresh host: all read')), ...
         'the fresh host failed (status %d): %s%s', status, output, printed);
  assert(isempty(printed), 'the fresh host printed on stderr:\n%s', printed);
end

% An Analyze 7.5 pair, little-endian: the 348-byte header BASE.hdr and the voxels BASE.img.
function write_analyze(base, voxels)
  header = zeros(1, 348, 'uint8');
  put = @(h, offset, value) [h(1:offset), typecast(value(:)', 'uint8'), h(offset + numel(typecast(value(:)', 'uint8')) + 1:end)];
  header = put(header, 0, int32(348));
  header = put(header, 40, int16([3, size(voxels), 1, 1, 1, 1]));
  header = put(header, 70, int16([4, 16]));            % datatype int16, 16 bits a voxel
  header = put(header, 76, single([0, 1, 1, 1, 0, 0, 0, 0]));
  f = fopen([base '.hdr'], 'w');
  fwrite(f, header, 'uint8');
  fclose(f);
  f = fopen([base '.img'], 'w');
  fwrite(f, voxels, 'int16');
  fclose(f);
end
