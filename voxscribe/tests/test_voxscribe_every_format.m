function test_voxscribe_every_format()
% Every extension voxscribe writes reads back through voxfetch in a fresh host process
% (one where voxscribe was never loaded, in another folder; the two-file formats also
% through a relative name); names no format can serve
% fail cleanly; a full disk and a FIFO as target behave as help voxscribe says. (Plain
% ITK reading every file back, and the link, owner and folder cases, are in
% careful_writing_test.cpp.)
  folder = make_test_folder('every_format');
  modules = fileparts(which('voxfetch'));
  voxels = single(reshape(0:59, 5, 4, 3) * 1.75 - 40.5);   % negatives and fractions
  spacing = single([0.7 1.3 2.5]);
  origin = single([-12.5 3.25 40]);
  a = 0.4;
  direction = [cos(a) sin(a) 0; -sin(a) cos(a) 0; 0 0 1];

  % extension, what the format keeps of the geometry (help voxscribe says the same)
  formats = {
    '.nii', 'all';  '.nii.gz', 'all';  '.hdr', 'all';  '.img', 'all';  '.img.gz', 'all';  '.hdr.gz', 'all'
    '.nrrd', 'all';  '.NRRD', 'all';  '.nhdr', 'all';  '.NHDR', 'all';  '.mha', 'all';  '.mhd', 'all'
    '.gipl', 'spacing origin';  '.gipl.gz', 'spacing origin';  '.vtk', 'spacing origin';  '.VTK', 'spacing origin'
    '.spr', 'spacing origin';  '.mrc', 'spacing origin';  '.MRC', 'spacing origin';  '.rec', 'spacing origin'
    '.REC', 'spacing origin';  '.tif', 'xy spacing';  '.TIF', 'xy spacing';  '.tiff', 'xy spacing'
    '.TIFF', 'xy spacing';  '.h5', 'all';  '.H5', 'all';  '.hdf5', 'all';  '.HDF5', 'all';  '.hdf', 'all'
    '.HDF', 'all';  '.h4', 'all';  '.H4', 'all';  '.hdf4', 'all';  '.HDF4', 'all';  '.he4', 'all'
    '.HE4', 'all';  '.he5', 'all';  '.HE5', 'all';  '.hd5', 'all';  '.HD5', 'all'
  };
  data = fullfile(folder, 'data');
  mkdir(data);
  names = cell(rows(formats), 1);
  for k = 1:rows(formats)
    names{k} = fullfile(data, ['volume' formats{k, 1}]);
    voxscribe(voxels, spacing, origin, direction, [], names{k});
  end
  % Written by a bare name, a Stimulate header still names its data file beside itself.
  previous = cd(data);
  voxscribe(voxels, spacing, origin, direction, [], 'bare.spr');
  cd(previous);
  names{end + 1} = fullfile(data, 'bare.spr');
  formats(end + 1, :) = {'bare.spr', 'spacing origin'};
  % Headers that name their data file, read through a relative name from another folder.
  for pair = {'.nhdr', '.mhd', '.hdr'; 'all', 'all', 'all'}
    names{end + 1} = fullfile('..', 'data', ['volume' pair{1}]);
    formats(end + 1, :) = {['../data/volume' pair{1}], pair{2}};
  end
  check(isempty(dir(fullfile(data, '.voxscribe-*'))), 'a private folder was left behind');

  % A fresh host process, in another folder, reads every file back.
  results = fullfile(folder, 'read_back.mat');
  elsewhere = fullfile(folder, 'elsewhere');
  mkdir(elsewhere);
  save('-binary', fullfile(folder, 'names.mat'), 'names');
  run_fresh_host(folder, elsewhere, {
    sprintf('addpath(''%s''); load(''%s'', ''names''); n = numel(names);', modules, fullfile(folder, 'names.mat'))
    'ok = false(n, 1); v = cell(n, 1); sp = v; org = v; cosines = v; why = repmat({''''}, n, 1);'
    'for k = 1:n'
    '  try'
    '    [v{k}, sp{k}, org{k}, cosines{k}] = voxfetch(names{k}); ok(k) = true;'
    '  catch err'
    '    why{k} = [err.identifier '': '' err.message];'
    '  end'
    'end'
    sprintf('save(''-binary'', ''%s'', ''ok'', ''v'', ''sp'', ''org'', ''cosines'', ''why'');', results)}, '', ...
    'the fresh host process that reads the files back failed (status %d)');
  got = load(results);

  for k = 1:rows(formats)
    extension = formats{k, 1};
    check(got.ok(k), ['voxfetch cannot read ' extension ': ' got.why{k}]);
    check(isequal(got.v{k}, int32(fix(voxels))), ['voxels differ in ' extension]);
    cosines = reshape(got.cosines{k}, 3, 3);   % column j: the cosines of image axis j
    switch formats{k, 2}
      case 'all'
        check(isequal(got.sp{k}, spacing) && isequal(got.org{k}, origin), ['spacing or origin in ' extension]);
        check(max(abs(cosines(:) - direction(:))) < 1e-6, ['direction in ' extension]);
      case 'spacing origin'
        check(isequal(got.sp{k}, spacing) && isequal(got.org{k}, origin), ['spacing or origin in ' extension]);
        check(isequal(cosines, eye(3)), ['direction expected to be dropped in ' extension]);
      case 'xy spacing'
        % TIFF stores the spacing as a resolution in dots per unit: equal to single precision
        check(max(abs(got.sp{k}(1:2) ./ spacing(1:2) - 1)) < 1e-6, ['spacing in ' extension]);
    end
  end

  check_refused_names(voxels, spacing, origin, folder);
  check_full_disk(modules, folder);
  check_fifo(voxels, spacing, origin, folder);
end

% Names that no format serves, or whose format cannot hold single voxels or be read back:
% an identified error naming the caller's file, never a temporary name or ITK's object
% addresses, and nothing left behind.
function check_refused_names(voxels, spacing, origin, folder)
  refused = fullfile(folder, 'refused');
  mkdir(refused);
  for extension = {'.NII', '.NII.GZ', '.HDR', '.NIA', '.MHA', '.MHD', '.GIPL', '.SPR', '.dcm', '.lsm', ...
                   '.pic', '.png', '.jpg', '.bmp', '.xyz'}
    name = fullfile(refused, ['scan' extension{1}]);
    try
      voxscribe(voxels, spacing, origin, eye(3), [], name);
      error('test:failed', 'wrote %s', name);
    catch err
      check(strcmp(err.identifier, 'voxscribe:fileNotWritten'), [extension{1} ': ' err.identifier]);
      check(~isempty(strfind(err.message, name)), ['message does not name the file: ' err.message]);
      check(isempty(strfind(err.message, '.voxscribe-')), ['message names a temporary file: ' err.message]);
      check(isempty(regexp(err.message, '0x[0-9a-f]+', 'once')), ['message holds an address: ' err.message]);
    end
  end
  check(numel(dir(refused)) == 2, 'a refused name left a file');
end

% A write the disk cannot hold: voxscribe:fileNotWritten, and the earlier file whole. The
% host runs under a file-size limit of 4 MiB (with the signal that the limit sends
% ignored, so that writing fails instead of ending the process), which needs no privilege.
function check_full_disk(modules, folder)
  disk = fullfile(folder, 'disk');
  mkdir(disk);
  run_fresh_host(folder, disk, {
    sprintf('addpath(''%s''); g = eye(3); s = single([1 1 1]); o = single([0 0 0]); rand(''seed'', 3);', modules)
    'for e = {''.nii'', ''.nii.gz'', ''.mha'', ''.mhd'', ''.hdr'', ''.nrrd'', ''.spr'', ''.h5''}'
    '  name = fullfile(pwd, [''a'' e{1}]);'
    '  voxscribe(single(ones(16, 16, 16)), s, o, g, [], name);'
    '  try'
    '    voxscribe(single(rand(128, 128, 128)), s, o, g, [], name);   % 8 MiB'
    '    exit(3);'
    '  catch err'
    '    if ~strcmp(err.identifier, ''voxscribe:fileNotWritten''), exit(4); end'
    '  end'
    '  if ~strcmp(e{1}, ''.h5'') && ~isequal(voxfetch(name), int32(ones(16, 16, 16))), exit(5); end'
    'end'
    'exit(0);'}, 'trap "" XFSZ; ulimit -f 4096;', ...
    'full disk: exit status %d (3: reported success, 4: another error, 5: the earlier file damaged)');
end

% A FIFO as the target is refused at once and stays a FIFO.
function check_fifo(voxels, spacing, origin, folder)
  for extension = {'.mhd', '.nii'}
    pipe = fullfile(folder, ['pipe' extension{1}]);
    check(system(sprintf('mkfifo ''%s''', pipe)) == 0, 'mkfifo failed');
    expect_error(@() voxscribe(voxels, spacing, origin, eye(3), [], pipe), 'voxscribe:fileNotWritten');
    [~, kind] = system(sprintf('stat -c %%F ''%s''', pipe));
    check(~isempty(strfind(kind, 'fifo')), 'the FIFO was replaced');
  end
end

% Runs the script LINES in a new host process in FOLDER, after the shell commands SETUP;
% fails with FAILURE (a format for the exit status) unless the process exits with 0.
function run_fresh_host(scratch, folder, lines, setup, failure)
  script = fullfile(scratch, sprintf('fresh_host_%d.m', numel(dir(fullfile(scratch, 'fresh_host_*.m'))) + 1));
  f = fopen(script, 'w');
  fprintf(f, '%s\n', lines{:});
  fclose(f);
  status = system(sprintf('bash -c ''cd "%s" && %s exec octave-cli -H --norc --quiet "%s"''', folder, setup, script));
  check(status == 0, sprintf(failure, status));
end
